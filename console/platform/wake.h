#pragma once

// A wake cuts another thread's waits short: the status listener's when the run is over, the
// process worker's when a stop is requested. The waits that take one return as soon as it is
// raised, and keep their own time limit as the upper bound, so nothing depends on it.

#include <memory>

namespace platform {

class Wake {
 public:
  virtual ~Wake() = default;
  // Safe from any thread, and natively from a signal handler. It stays raised until cleared.
  virtual void Raise() = 0;
  // Lowers it again. Only for a state in which nothing raises it at the same time, or where a
  // lost raise is harmless because the waiter looks at its flags after each slice anyway.
  virtual void Clear() = 0;
};

// A wake that has not been raised, or nullptr when the system cannot make one.
std::unique_ptr<Wake> CreateWake();

}  // namespace platform
