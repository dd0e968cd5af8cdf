#pragma once

// The helper's two settings, read from the current user's part of the registry. A value that
// is missing or cannot be used gives its default, and nothing is said about it.

#include "base/registry_value.h"
#include "base/text.h"

// True when the console window is to be hidden before the run starts.
bool IsCommandLineWindowHidden(WString productTitle);

// The converter's home directory, or the empty text.
WString ReadHomeDir(const WString& productTitle);

// What each setting makes of one registry read; the reads above are these over the registry.
bool HideWindowFromValue(const registry::RegistryValue& value);
WString HomeDirFromValue(const registry::RegistryValue& value);

// The buffers the two values are read into.
constexpr uint32_t kHideWindowBufferBytes = 4;
constexpr uint32_t kHomeDirBufferChars = 260;
