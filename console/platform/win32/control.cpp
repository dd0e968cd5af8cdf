#include "platform/control.h"

#include <windows.h>

#include <atomic>
#include <string>

#include "platform/testing.h"
#include "unique_handle.h"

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

// What Windows gives a console program that Ctrl+C ends. The helper gives it for every event, so
// that a caller has one code to know for a run that a stop ended before the converter started.
const char16_t kControlExitCodesText[] = u"-1073741510 (0xC000013A)";
const char16_t kHideWindowHelp[] = u"not 0: hide the console window";

int32_t ControlExitCode() { return static_cast<int32_t>(STATUS_CONTROL_C_EXIT); }

// Windows gives the same code for every event: there is nothing to forget.
void ForgetStopSignalForTesting() {}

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

bool CallSystemShowWindow(void* window, int command, bool* wasVisible) {
  // The window service is loaded only here, when a window is to be hidden: loading it at start
  // would cost every run, and most never hide their window. It comes from the system's folder
  // by its full path, so that no DLL of the same name in the program's folder or the current one
  // can stand in for it; the path form loads on every Windows the helper runs on.
  std::wstring path(MAX_PATH, L'\0');
  const UINT length = ::GetSystemDirectoryW(&path[0], MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  path.resize(length);
  path += L"\\user32.dll";
  UniqueModule user32(::LoadLibraryW(path.c_str()));
  if (!user32) return false;
  using ShowWindowCall = BOOL(WINAPI*)(HWND, int);
  // Through a pointer to a function of no type, which any function pointer may be cast to.
  const auto show = reinterpret_cast<ShowWindowCall>(
      reinterpret_cast<void (*)()>(::GetProcAddress(user32.get(), "ShowWindow")));
  if (show == nullptr) return false;
  // ShowWindow answers whether the window was visible before, not whether the call worked.
  const BOOL visibleBefore = show(static_cast<HWND>(window), command);
  if (wasVisible != nullptr) *wasVisible = visibleBefore != FALSE;
  // From here on the window service holds state for this thread and may call back into user32
  // for it, so user32 stays loaded for the life of the process, which frees it as it ends.
  user32.release();
  return true;
}

bool ConsoleIsShared() {
  // The count is of every process attached to the console, however many the list can hold; the
  // helper itself is one of them. 0 is a failure (no console, or the call refused), which cannot
  // tell that the console is the helper's alone.
  DWORD processes[2] = {};
  const DWORD count = ::GetConsoleProcessList(processes, 2);
  return count != 1;
}

bool HideConsoleWindow() {
  // Without a console window (a console without one, or none at all) there is nothing to hide,
  // and no reason to load the window service. A hide that cannot be done leaves the window as it
  // is, shown; the run goes on either way, as it does when ShowWindow itself refuses.
  HWND window = ::GetConsoleWindow();
  if (window == nullptr) return false;
  bool wasVisible = false;
  return CallSystemShowWindow(window, SW_HIDE, &wasVisible) && wasVisible;
}

void ShowConsoleWindowAgain() {
  HWND window = ::GetConsoleWindow();
  if (window == nullptr) return;
  // Not activated: the user may have gone on to another window while the run was hidden.
  CallSystemShowWindow(window, SW_SHOWNOACTIVATE, nullptr);
}

}  // namespace platform
