#pragma once

// A GUID as Windows keeps it (three numbers and eight bytes) and its braced text form, written as
// the system's own StringFromGUID2 writes it. Both builds make the pipe identifier from this, so
// the identifier has one form wherever it was made.

#include <cstdint>

#include "base/text.h"

namespace guid {

struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  uint8_t data4[8] = {};
};

// Sixteen random bytes as a version-4 GUID, the kind the system makes: the bytes fill the fields
// as they lie in memory on Windows (the numbers little-endian), then the top four bits of data3
// become the version, 4, and the top two bits of data4[0] the variant, binary 10.
Guid FromRandomBytes(const uint8_t (&bytes)[16]);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", 38 characters in upper case: data1, data2 and data3
// as hexadecimal numbers of 8, 4 and 4 digits, then the bytes of data4 in order, two and six.
WString ToText(const Guid& guid);

}  // namespace guid
