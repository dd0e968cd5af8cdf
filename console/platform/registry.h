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

// A key's name in the form in which the build's settings compare it, so that two names give the
// same form exactly when they name the same key. On Windows the registry compares key names
// without regard to case over all of Unicode: the system's own upper-casing, with the invariant
// locale. Natively the settings file's reader folds them, ASCII and Latin-1 letters only
// (regfile::FoldName), so there "Заказы" and "ЗАКАЗЫ" are two keys.
WString FoldKeyName(const WString& name);

// Where a key's values are kept, for the lines that tell the user what to change, and whether
// they can be read at all. On Windows the key's full name (HKEY_CURRENT_USER\Software\...,
// without a trailing backslash), and nothing keeps it from being read: a missing key is a
// missing value. Natively the settings file's path, and when that file cannot be read, why:
// the system's reason, or what is wrong with its contents.
struct SettingsPlace {
  WString where;
  WString unreadable;  // empty when the values can be read
};
SettingsPlace DescribeUserKey(const WString& keyPath);

// The separator that ends a folder in a HomeDir of this build: a backslash on Windows, "/"
// natively.
extern const char16_t kFolderSeparator[];

// Where the user finds the values, in words for the help: the registry on Windows, the export
// file natively.
extern const char16_t kUserSettingsPlace[];

// The file that holds HKEY_CURRENT_USER where it is one (natively), for the lines that name a
// setting; the empty text on Windows, where it is the registry itself.
WString UserSettingsFile();

}  // namespace platform
