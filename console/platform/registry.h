#pragma once

// One value read from the current user's settings, as the registry reports it.

#include <cstdint>
#include <vector>

#include "../text.h"

namespace platform {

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
};

struct RegistryValue {
  RegistryStatus status = RegistryStatus::KeyNotOpened;
  uint32_t type = 0;
  std::vector<uint8_t> data;  // the bytes written, as many as the read reported
};

// Reads a value below HKEY_CURRENT_USER into a buffer of bufferBytes bytes.
RegistryValue ReadUserValue(const WString& keyPath, const WString& valueName, uint32_t bufferBytes);

}  // namespace platform
