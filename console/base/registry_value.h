#pragma once

// One value read from the current user's settings, as the registry reports it. The settings
// judge it, the registry backend fills it in, and the reader of registry export files makes
// the same from a file, so it sits below all three.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace registry {

constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

enum class RegistryStatus {
  KeyNotOpened,  // no such key, or no right to read it
  ValueMissing,
  TooLarge,  // the data does not fit the buffer
  Ok,
  // Natively only: the settings file holds the value, but in a line with a byte that is not
  // UTF-8, so what it says cannot be known; line is that line's number.
  NotUtf8,
};

struct RegistryValue {
  RegistryStatus status = RegistryStatus::KeyNotOpened;
  uint32_t type = 0;
  std::vector<uint8_t> data;  // the bytes written, as many as the read reported
  uint32_t line = 0;          // NotUtf8: the settings file's line that makes the value unusable
};

// The number of a REG_DWORD's data: its first four bytes, little-endian. Shorter data reads as
// if the rest of the four bytes were zeros.
inline uint32_t DwordFromBytes(const std::vector<uint8_t>& data) {
  uint32_t number = 0;
  for (size_t i = 0; i < data.size() && i < 4; ++i)
    number |= static_cast<uint32_t>(data[i]) << (8 * i);
  return number;
}

// The four bytes of a REG_DWORD, little-endian, as the registry stores them.
inline std::vector<uint8_t> DwordBytes(uint32_t number) {
  return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
          static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
}

}  // namespace registry
