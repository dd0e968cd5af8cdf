/*
 * Makes a version-4 GUID out of sixteen given bytes and writes a GUID as braced text. The two
 * steps are separate and share no state.
 */
#include "base/guid_text.h"

namespace guid {

namespace {

// Writes exactly the asked number of digits, highest first, so leading zeros stay: 0x4A with 4
// digits gives 004A.
void AppendHex(WString& out, uint32_t value, int digits) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xF];
}

uint32_t LittleEndian(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

}  // namespace

Guid FromRandomBytes(const uint8_t (&bytes)[16]) {
  Guid guid;
  guid.data1 = LittleEndian(bytes, 4);
  guid.data2 = static_cast<uint16_t>(LittleEndian(bytes + 4, 2));
  guid.data3 = static_cast<uint16_t>(LittleEndian(bytes + 6, 2));
  for (int i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  // The version is the top digit of the joined number, so this follows the little-endian read:
  // 0xABCD becomes 0x4BCD.
  guid.data3 = static_cast<uint16_t>((guid.data3 & 0x0FFF) | 0x4000);
  guid.data4[0] = static_cast<uint8_t>((guid.data4[0] & 0x3F) | 0x80);
  return guid;
}

WString ToText(const Guid& guid) {
  WString text = u"{";
  AppendHex(text, guid.data1, 8);
  text += u'-';
  AppendHex(text, guid.data2, 4);
  text += u'-';
  AppendHex(text, guid.data3, 4);
  text += u'-';
  for (int i = 0; i < 8; ++i) {
    if (i == 2) text += u'-';
    AppendHex(text, guid.data4[i], 2);
  }
  text += u'}';
  return text;
}

}  // namespace guid
