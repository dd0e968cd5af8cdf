#include "platform/control.h"

#include <csignal>

#include "session/converter_session.h"

namespace platform {

namespace {

// Only sets the flag: a lock-free atomic store is safe in a signal handler, and the process
// worker does the rest. SIGHUP and SIGTERM are carried out in full like Ctrl+C, since nothing
// ends the process behind the handler's back here.
void OnStopSignal(int) { theSession.RequestStop(); }

}  // namespace

void InstallControlHandler() {
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaction(signal, &action, nullptr);
}

void HideConsoleWindow() {
  // A terminal has no window of ours to hide.
}

}  // namespace platform
