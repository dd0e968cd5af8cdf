/*
 * Fills 16 bytes from the kernel's random source and has the guid helpers turn them into text.
 */
#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

#include "base/guid_text.h"

namespace platform {

bool CreateGuidText(WString& textOut, SystemError& error) {
  uint8_t bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error.code = static_cast<uint32_t>(errno);
      return false;
    }
    // A call may deliver fewer bytes than asked, so the next continues after these.
    got += static_cast<size_t>(n);
  }
  textOut = guid::ToText(guid::FromRandomBytes(bytes));
  return true;
}

}  // namespace platform
