#pragma once

// The stop command as the stand-in converter records a message it received ("received <hex>"):
// its bytes as hex pairs in upper case. The bytes are the helper's own definition of the
// command, which protocol_test pins byte by byte; the converter recognises the command by a
// copy of its own, so a run in which it records exactly these bytes shows that the two agree.

#include <cstdint>
#include <string>
#include <vector>

#include "session/protocol.h"

namespace expected {

inline std::string StopCommandHex() {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (const uint8_t byte : protocol::StopCommandBytes()) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0x0F];
  }
  return hex;
}

}  // namespace expected
