#include "platform/control.h"

#include <csignal>
#include <initializer_list>

namespace platform {

namespace {

// Written once, before the signals are routed here, and only read after.
ControlHandler g_handler = nullptr;

void OnSignal(int signal) {
  ControlEvent event;
  if (g_handler != nullptr && MapSystemControl(static_cast<uint32_t>(signal), event)) {
    g_handler(event);
  }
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

void InstallControlHandler(ControlHandler handler) {
  g_handler = handler;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(signal, &action, nullptr);
}

void HideConsoleWindow() {
  // A terminal has no window of ours to hide.
}

}  // namespace platform
