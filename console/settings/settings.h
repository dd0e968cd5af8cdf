#pragma once

// The helper's settings, read from the current user's part of the registry. A value that
// is missing or cannot be used gives its default. Of the values a run reads at its start
// (ReadRunSettings), one that is there but of a wrong type or size is also named in a line of
// its own, so that nobody believes in a setting that is not in force.

#include <functional>
#include <vector>

#include "base/registry_value.h"
#include "base/text.h"

// True when the console window is to be hidden before the run starts.
bool IsCommandLineWindowHidden(const WString& productTitle);

// The converter's home directory, or the empty text.
WString ReadHomeDir(const WString& productTitle);

// The home directory with what a user needs to know when the converter cannot be started from
// it: where the value is kept (the key's full name on Windows, the settings file's path
// natively), and natively why the settings file cannot be read, when it cannot.
struct HomeDirSetting {
  WString homeDir;  // as the run uses it; empty when it is not set or cannot be used
  WString where;
  WString unreadable;  // empty when the settings can be read
  // Natively, when the value is there but its line in the settings file holds a byte that is
  // not UTF-8: the line that says so, without its "-- " mark, as IgnoredText words it.
  WString ignored;
};
HomeDirSetting ReadHomeDirSetting(const WString& productTitle);

// The lines, without their "-- " mark, that follow "Error creating process: ..." and say what
// to fix: the converter that was started and where its folder came from, or that the home
// directory is not set (natively: why the settings file cannot be read, or that HomeDir was
// ignored for a byte that is not UTF-8 in its line); then whether it lacks
// its closing separator, and whether it holds a "%" that nobody expands. converterPath is the
// program the run started, the home directory and the converter's file name.
std::vector<WString> HomeDirAdvice(const HomeDirSetting& setting, const WString& converterPath);

// The two limits of a run, in seconds; 0 is no limit.
struct RunLimits {
  uint32_t maxRunSeconds = 0;
  uint32_t maxQuietSeconds = 0;
};

// The limits for one session: the values beside HideCommandLineWindow, each overridden by the
// same value in the session's own key, when the session has one and it holds the value.
RunLimits ReadRunLimits(const WString& productTitle, const WString& sessionName);

// A value that is there but cannot be used, and what is wrong with it.
struct IgnoredValue {
  WString name;
  WString keyPath;  // below HKEY_CURRENT_USER, without a trailing backslash
  WString problem;  // what is wrong, in words that follow "Ignored <name> in <key>: "
};

// The line that names such a value, without its "-- " mark: "Ignored <name> in
// HKEY_CURRENT_USER\<key>: <problem>.", natively followed by " of <file>" after the key.
WString IgnoredText(const IgnoredValue& value, const WString& settingsFile);

// The log file as the settings name it: the text as stored, and whether it is a REG_EXPAND_SZ
// whose environment names are to be expanded. An empty path is no log file.
struct LogFileSetting {
  WString path;
  bool expand = false;
};

// What a run reads once, at its start, with the values it passed over in the order read.
struct RunSettings {
  bool hideWindow = false;
  bool singleInstance = false;
  RunLimits limits;
  LogFileSetting logFile;
  std::vector<IgnoredValue> ignored;
};

// One read of a value below HKEY_CURRENT_USER into a buffer of so many bytes.
using ValueReader = std::function<registry::RegistryValue(
    const WString& keyPath, const WString& valueName, uint32_t bufferBytes)>;

// The run's settings from the build's registry, or through another reader. Each value beside
// HideCommandLineWindow but HideCommandLineWindow itself may be overridden in the session's own
// key; an unusable value there leaves the common one in force.
RunSettings ReadRunSettings(const WString& productTitle, const WString& sessionName);
RunSettings ReadRunSettings(const WString& productTitle, const WString& sessionName,
                            const ValueReader& read);

// The text of "-- Limits: ..." without its mark, or the empty text when no limit is set:
// "Limits: H:MM:SS in all, H:MM:SS without status.", leaving out the part not set.
WString LimitsText(const RunLimits& limits);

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
// The longest path Windows takes, with its NUL.
constexpr uint32_t kLogFileBufferChars = 32767;
// The longest name a registry key may have.
constexpr size_t kLongestKeyName = 255;
extern const char16_t kMaxRunSecondsValue[];
extern const char16_t kMaxQuietSecondsValue[];
extern const char16_t kLogFileValue[];

// SingleInstance, beside HideCommandLineWindow and in the session's own key, read with the run's
// settings (RunSettings::singleInstance) as the limits are: a REG_DWORD of exactly four bytes;
// not 0 is on.
extern const char16_t kSingleInstanceValue[];
