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

// The file that holds HKEY_CURRENT_USER where it is one (natively), for the lines that name a
// setting; the empty text on Windows, where it is the registry itself.
WString UserSettingsFile();

}  // namespace platform
