#pragma once

// Console control events: Ctrl+C, Ctrl+Break and the closing of the console on Windows;
// SIGINT, SIGQUIT, SIGHUP and SIGTERM natively. Each backend maps its own events to the few
// that the helper tells apart and hands them to one handler above this seam.

#include <cstdint>

namespace platform {

enum class ControlEvent {
  Interrupt,  // Ctrl+C; natively also SIGHUP and SIGTERM
  Break,      // Ctrl+Break; natively SIGQUIT
  // The console is being closed, and the process ends as soon as the handler returns. Windows
  // only: natively the handler runs inside a signal handler, where nothing may wait.
  Close,
};

// Called for every event, on the system's control thread on Windows and inside a signal handler
// natively, so it must do only what is safe there: lock-free atomic stores and raising a wake.
// It returns true when it has handled the event; on Windows a false passes the event on to the
// system's next handler.
using ControlHandler = bool (*)(ControlEvent event);

// Installs the handler; it stays for the life of the process. Called once, before any event can
// matter. Natively a stop signal that the process inherited as ignored stays ignored, and is
// never an event. False when the system refused to route some event to the handler: that event
// then keeps the system's default.
bool InstallControlHandler(ControlHandler handler);

// The exit code that the system gives a console program that a control event ended, for a run
// that a stop request ended before it started the converter: STATUS_CONTROL_C_EXIT on Windows,
// whatever the event; natively 128 + the number of the first stop signal that came, as a shell
// reports a program that the signal ended (130 when the request came without a signal).
int32_t ControlExitCode();
// The codes ControlExitCode may give, as the help names them.
extern const char16_t kControlExitCodesText[];

// The event that the system's own (a CTRL_* type on Windows, a signal number natively) stands
// for; false when the helper leaves that one to the system.
bool MapSystemControl(uint32_t systemEvent, ControlEvent& event);

// Whether another process is attached to the helper's console, such as the command prompt that
// started it, which goes on using the console after the helper has ended. Asked before the
// converter starts, which attaches to the same console. True as well when it cannot be told, so
// that a window that may be another program's is never taken for the helper's alone. Natively
// always true: a terminal is never the helper's own.
bool ConsoleIsShared();

// Hides the console window, where there is one to hide. True when the window was visible until
// then; false when there is no window (natively never), it was hidden already, or the hide could
// not be done.
bool HideConsoleWindow();
// What HideCommandLineWindow does on this build, as the help says it: natively there is no window
// to hide, and the setting is only read.
extern const char16_t kHideWindowHelp[];

// Shows the console window again without activating it, so that the focus stays where the user
// has put it meanwhile.
void ShowConsoleWindowAgain();

}  // namespace platform
