/*
 * Reads the system's clock as local time, cut to whole seconds.
 */
#include "platform/local_time.h"

#include <windows.h>

namespace platform {

LocalTime LocalNow() {
  SYSTEMTIME parts{};
  ::GetLocalTime(&parts);
  LocalTime now;
  // All six come from one reading, so they cannot straddle a minute or midnight.
  now.year = parts.wYear;
  now.month = parts.wMonth;
  now.day = parts.wDay;
  now.hour = parts.wHour;
  now.minute = parts.wMinute;
  now.second = parts.wSecond;
  return now;
}

}  // namespace platform
