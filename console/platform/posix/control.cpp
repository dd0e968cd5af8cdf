#include "platform/control.h"

#include <cerrno>
#include <csignal>
#include <initializer_list>

namespace platform {

namespace {

// Written once, before the signals are routed here, and only read after.
ControlHandler g_handler = nullptr;

void OnSignal(int signal) {
  // The handler interrupts code that may be about to read errno after a call of its own.
  const int savedErrno = errno;
  ControlEvent event;
  if (g_handler != nullptr && MapSystemControl(static_cast<uint32_t>(signal), event)) {
    g_handler(event);
  }
  errno = savedErrno;
}

}  // namespace

bool MapSystemControl(uint32_t systemEvent, ControlEvent& event) {
  switch (static_cast<int>(systemEvent)) {
    // SIGHUP and SIGTERM are carried out in full like Ctrl+C: nothing ends the process behind
    // the handler's back here, so none of them is a Close.
    case SIGINT:
    case SIGHUP:
    case SIGTERM: event = ControlEvent::Interrupt; return true;
    case SIGQUIT: event = ControlEvent::Break; return true;
    default: return false;
  }
}

bool InstallControlHandler(ControlHandler handler) {
  g_handler = handler;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  bool installed = true;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    // A signal that the caller set to be ignored stays ignored: that is what nohup promises
    // for SIGHUP, and what a shell without job control does with SIGINT and SIGQUIT for a
    // program it starts in the background. Such a helper is meant to run on whatever comes.
    struct sigaction inherited {};
    if (::sigaction(signal, nullptr, &inherited) != 0) {
      installed = false;
      continue;
    }
    if (inherited.sa_handler == SIG_IGN) continue;
    if (::sigaction(signal, &action, nullptr) != 0) installed = false;
  }
  return installed;
}

bool ConsoleIsShared() { return true; }

bool HideConsoleWindow() {
  // A terminal has no window of ours to hide.
  return false;
}

void ShowConsoleWindowAgain() {}

}  // namespace platform
