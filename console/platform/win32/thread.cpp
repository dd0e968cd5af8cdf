#include "platform/thread.h"

#include <process.h>
#include <windows.h>


#include "unique_handle.h"

namespace platform {

namespace {

struct Start {
  ThreadRoutine routine;
  void* argument;
};

unsigned __stdcall Trampoline(void* raw) {
  Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  return start.routine(start.argument);
}

class Win32Thread final : public Thread {
 public:
  explicit Win32Thread(HANDLE handle) : m_handle(handle) {}
  void Join() override { ::WaitForSingleObject(m_handle.get(), INFINITE); }

 private:
  UniqueHandle m_handle;
};

}  // namespace

std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument) {
  auto* start = new Start{routine, argument};
  unsigned threadId = 0;
  const uintptr_t handle = ::_beginthreadex(/* security */ nullptr, /* stack_size */ 0, Trampoline,
                                            start, /* initflag */ 0, &threadId);
  if (handle == 0) {
    delete start;
    return nullptr;
  }
  return std::make_unique<Win32Thread>(reinterpret_cast<HANDLE>(handle));
}

void SleepMilliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

}  // namespace platform
