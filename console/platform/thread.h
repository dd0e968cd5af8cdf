#pragma once

// Worker threads of a run. A thread is started at once and waited for without a time limit.

#include <memory>

#include "platform/system_text.h"

namespace platform {

using ThreadRoutine = unsigned (*)(void* argument);

class Thread {
 public:
  virtual ~Thread() = default;
  // Blocks until the thread has ended. Called once.
  virtual void Join() = 0;
};

// The started thread, or nullptr when no thread could be created; error then gets the reason.
// The object must be joined before it is destroyed.
std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument, SystemError& error);
// The same for a caller that has nowhere to show the reason.
std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument);

void SleepMilliseconds(unsigned milliseconds);

}  // namespace platform
