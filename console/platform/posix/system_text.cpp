#include "platform/system_text.h"

#include <cstring>

namespace platform {

WString SystemText(uint32_t code) {
  // strerror names codes it does not know ("Unknown error N") instead of failing.
  char buffer[256];
  return text::FromUtf8(::strerror_r(static_cast<int>(code), buffer, sizeof buffer));
}

// The C library's errno values are the system's own here.
WString SystemText(const SystemError& error) { return SystemText(error.code); }

}  // namespace platform
