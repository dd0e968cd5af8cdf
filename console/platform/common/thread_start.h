#pragma once

// What both backends' thread starts share: the routine and its argument carried into the new
// thread, and the fault a test can ask for. Seen by the backends only.

#include "platform/thread.h"

namespace platform::common {

// The routine and argument of a thread that is being started; the new thread takes it over.
struct ThreadStart {
  ThreadRoutine routine;
  void* argument;
};

// Runs the routine of a start made with new, and deletes the start first: nothing of it is
// needed while the routine runs.
unsigned RunThreadStart(void* start);

// True when a test has asked for this start to fail (see platform/testing.h); the backend then
// fails it as the system does when it has no resources for another thread.
bool TestFailsThisThreadStart();

}  // namespace platform::common
