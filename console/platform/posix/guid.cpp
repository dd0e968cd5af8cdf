#include "platform/guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>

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
    got += static_cast<size_t>(n);
  }
  // A version-4 GUID: random but for the version and variant bits.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);

  static const char16_t kHex[] = u"0123456789ABCDEF";
  WString out = u"{";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += u'-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  out += u'}';
  textOut = out;
  return true;
}

}  // namespace platform
