#pragma once

// The date and the time of day in the user's own time zone, for the lines of a log that say
// when a run started.

#include <cstdint>

namespace platform {

struct LocalTime {
  int year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Now, as the user's clock shows it; all zeros in the unlikely case that the system cannot
// tell.
LocalTime LocalNow();

}  // namespace platform
