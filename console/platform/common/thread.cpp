/*
 * Unpacks a new thread's routine and argument, and counts thread starts down so that a test can
 * make a chosen one fail.
 */
#include <atomic>

#include "platform/common/thread_start.h"
#include "platform/testing.h"

namespace platform {

namespace {

std::atomic<int> g_failCountdown{0};

}  // namespace

namespace common {

unsigned RunThreadStart(void* start) {
  const ThreadStart taken = *static_cast<ThreadStart*>(start);
  delete static_cast<ThreadStart*>(start);
  return taken.routine(taken.argument);
}

bool TestFailsThisThreadStart() {
  int countdown = g_failCountdown.load();
  while (countdown > 0 && !g_failCountdown.compare_exchange_weak(countdown, countdown - 1)) {
  }
  // This is the value before the decrement: a count of 3 fails the third start, and later ones
  // find 0 and go ahead.
  return countdown == 1;
}

}  // namespace common

std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument) {
  SystemError ignored;
  return StartThread(routine, argument, ignored);
}

void FailThreadStartForTesting(int count) { g_failCountdown.store(count); }

}  // namespace platform
