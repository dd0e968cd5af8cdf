/*
 * Breaks the system clock's current second into local calendar fields.
 */
#include "platform/local_time.h"

#include <time.h>

namespace platform {

LocalTime LocalNow() {
  LocalTime now;
  const time_t seconds = ::time(nullptr);
  tm parts{};
  if (seconds == static_cast<time_t>(-1) || ::localtime_r(&seconds, &parts) == nullptr) return now;
  // tm counts years from 1900 and months from 0: 124 and 0 become 2024 and 1.
  now.year = parts.tm_year + 1900;
  now.month = parts.tm_mon + 1;
  now.day = parts.tm_mday;
  now.hour = parts.tm_hour;
  now.minute = parts.tm_min;
  now.second = parts.tm_sec;
  return now;
}

}  // namespace platform
