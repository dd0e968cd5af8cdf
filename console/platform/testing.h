#pragma once

// Faults that only tests ask for. The build shows this header to the tests alone.

namespace platform {

// Makes a thread start fail as it fails when the system has no resources left for another
// thread: the count-th start from now fails (1 is the next one), 0 switches the fault off.
void FailThreadStartForTesting(int count);

}  // namespace platform
