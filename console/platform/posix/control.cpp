#include "platform/control.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <initializer_list>

#include "platform/testing.h"

namespace platform {

namespace {

// Written once, before the signals are routed here, and only read after.
ControlHandler g_handler = nullptr;
// The first stop signal that came, 0 before any; set once, inside the signal handler, which may
// only store to an atomic that needs no lock.
std::atomic<int> g_firstStopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores to it");

void OnSignal(int signal) {
  // The handler interrupts code that may be about to read errno after a call of its own.
  const int savedErrno = errno;
  ControlEvent event;
  if (g_handler != nullptr && MapSystemControl(static_cast<uint32_t>(signal), event)) {
    // Before the handler, so that a run that sees the stop request finds its signal too.
    int none = 0;
    g_firstStopSignal.compare_exchange_strong(none, signal);
    g_handler(event);
  }
  errno = savedErrno;
}

}  // namespace

const char16_t kControlExitCodesText[] = u"130 / 143 / 129";
const char16_t kHideWindowHelp[] = u"read, of no effect here: no window to hide";

int32_t ControlExitCode() {
  // The helper exits with the code instead of raising the signal again: it has ended its run
  // and its record, and a shell reads the code the same way.
  const int signal = g_firstStopSignal.load();
  return 128 + (signal != 0 ? signal : SIGINT);
}

void ForgetStopSignalForTesting() { g_firstStopSignal.store(0); }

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
