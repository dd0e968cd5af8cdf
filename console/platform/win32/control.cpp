#include "platform/control.h"

#include <windows.h>

#include <atomic>

namespace platform {

namespace {

// Set once before the routine is registered; the routine runs on a thread of the system's.
std::atomic<ControlHandler> g_handler{nullptr};

BOOL WINAPI ConsoleCtrlRoutine(DWORD ctrlType) {
  ControlEvent event;
  const ControlHandler handler = g_handler.load();
  if (handler == nullptr || !MapSystemControl(ctrlType, event)) return FALSE;
  return handler(event) ? TRUE : FALSE;
}

}  // namespace

bool MapSystemControl(uint32_t systemEvent, ControlEvent& event) {
  switch (systemEvent) {
    case CTRL_C_EVENT: event = ControlEvent::Interrupt; return true;
    case CTRL_BREAK_EVENT: event = ControlEvent::Break; return true;
    case CTRL_CLOSE_EVENT: event = ControlEvent::Close; return true;
    default:
      // Log-off and shutdown reach only services; they are the system's to handle.
      return false;
  }
}

bool InstallControlHandler(ControlHandler handler) {
  g_handler.store(handler);
  return ::SetConsoleCtrlHandler(ConsoleCtrlRoutine, TRUE) != FALSE;
}

void HideConsoleWindow() { ::ShowWindow(::GetConsoleWindow(), SW_HIDE); }

}  // namespace platform
