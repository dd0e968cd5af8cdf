#pragma once

// The current user's part of the registry: HKEY_CURRENT_USER on Windows, one export file
// natively.

#include <cstdint>

#include "base/registry_value.h"
#include "base/text.h"

namespace platform {

// Reads a value below HKEY_CURRENT_USER into a buffer of bufferBytes bytes.
registry::RegistryValue ReadUserValue(const WString& keyPath, const WString& valueName,
                                      uint32_t bufferBytes);

// Where the user finds the values, in words for the help: the registry on Windows, the export
// file natively.
extern const char16_t kUserSettingsPlace[];

}  // namespace platform
