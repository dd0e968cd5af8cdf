#include "platform/control.h"

#include <windows.h>

#include "session/converter_session.h"

namespace platform {

namespace {

BOOL WINAPI ConsoleCtrlRoutine(DWORD ctrlType) { return ConsoleCtrlHandler(ctrlType) ? TRUE : FALSE; }

}  // namespace

void InstallControlHandler() { ::SetConsoleCtrlHandler(ConsoleCtrlRoutine, TRUE); }

void HideConsoleWindow() { ::ShowWindow(::GetConsoleWindow(), SW_HIDE); }

}  // namespace platform
