#pragma once

// The helper's settings, read from the current user's part of the registry. A value that
// is missing or cannot be used gives its default, and nothing is said about it.

#include "base/registry_value.h"
#include "base/text.h"

// True when the console window is to be hidden before the run starts.
bool IsCommandLineWindowHidden(WString productTitle);

// The converter's home directory, or the empty text.
WString ReadHomeDir(const WString& productTitle);

// The two limits of a run, in seconds; 0 is no limit.
struct RunLimits {
  uint32_t maxRunSeconds = 0;
  uint32_t maxQuietSeconds = 0;
};

// The limits for one session: the values beside HideCommandLineWindow, each overridden by the
// same value in the session's own key, when the session has one and it holds the value.
RunLimits ReadRunLimits(const WString& productTitle, const WString& sessionName);

// What each setting makes of one registry read; the reads above are these over the registry.
bool HideWindowFromValue(const registry::RegistryValue& value);
WString HomeDirFromValue(const registry::RegistryValue& value);
// A limit from the value beside HideCommandLineWindow and the one in the session's key: the
// session's when it can be used, else the common one when it can, else no limit. Only a
// REG_DWORD of exactly four bytes can be used.
uint32_t LimitFromValues(const registry::RegistryValue& common,
                         const registry::RegistryValue& session);

// The path of the session's own key below HKEY_CURRENT_USER, or the empty text when the name
// cannot be a key's name (it holds a backslash, or is longer than a key's name may be).
WString SessionKeyPath(const WString& productTitle, const WString& sessionName);

// The buffers the two values are read into.
constexpr uint32_t kHideWindowBufferBytes = 4;
constexpr uint32_t kHomeDirBufferChars = 260;
constexpr uint32_t kLimitBufferBytes = 4;
// The longest name a registry key may have.
constexpr size_t kLongestKeyName = 255;
extern const char16_t kMaxRunSecondsValue[];
extern const char16_t kMaxQuietSecondsValue[];

// Whether a run of the session waits for no other run of it: SingleInstance beside
// HideCommandLineWindow, overridden by the same value in the session's own key, read as the
// limits are read (a REG_DWORD of exactly four bytes, else absent); not 0 is on.
bool ReadSingleInstance(const WString& productTitle, const WString& sessionName);
extern const char16_t kSingleInstanceValue[];
