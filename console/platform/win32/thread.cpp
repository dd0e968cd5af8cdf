#include "platform/thread.h"

#include <process.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>

#include "platform/common/thread_start.h"
#include "unique_handle.h"

namespace platform {

namespace {

unsigned __stdcall Trampoline(void* start) { return common::RunThreadStart(start); }

class Win32Thread final : public Thread {
 public:
  explicit Win32Thread(HANDLE handle) : m_handle(handle) {}
  void Join() override { ::WaitForSingleObject(m_handle.get(), INFINITE); }

 private:
  UniqueHandle m_handle;
};

}  // namespace

std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument, SystemError& error) {
  // ERROR_NOT_ENOUGH_MEMORY is what CreateThread gives when there is no room for another stack.
  if (common::TestFailsThisThreadStart()) {
    error = SystemError{ERROR_NOT_ENOUGH_MEMORY, SystemError::Source::System};
    return nullptr;
  }
  auto* start = new common::ThreadStart{routine, argument};
  unsigned threadId = 0;
  errno = 0;
  _doserrno = 0;
  const uintptr_t handle = ::_beginthreadex(/* security */ nullptr, /* stack_size */ 0, Trampoline,
                                            start, /* initflag */ 0, &threadId);
  if (handle == 0) {
    // The C runtime keeps the system's code of a failed CreateThread in _doserrno; a failure of
    // its own, such as no memory for the thread's data, leaves only errno.
    const unsigned long systemError = _doserrno;
    const int runtimeError = errno;
    delete start;
    error = systemError != 0
                ? SystemError{static_cast<uint32_t>(systemError), SystemError::Source::System}
                : SystemError{static_cast<uint32_t>(runtimeError), SystemError::Source::Runtime};
    return nullptr;
  }
  return std::make_unique<Win32Thread>(reinterpret_cast<HANDLE>(handle));
}

void SleepMilliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

}  // namespace platform
