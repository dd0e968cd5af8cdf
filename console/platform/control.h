#pragma once

// Console control events: Ctrl+C, Ctrl+Break and the closing of the console on Windows;
// SIGINT, SIGQUIT, SIGHUP and SIGTERM natively.

namespace platform {

// Installs the handler that turns each of them into a stop request on the process-wide
// session record. It is never removed.
void InstallControlHandler();

// Hides the console window, where there is one to hide.
void HideConsoleWindow();

}  // namespace platform
