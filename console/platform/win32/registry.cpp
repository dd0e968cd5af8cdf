#include "platform/registry.h"

#include <windows.h>

#include <climits>
#include <vector>

#include "base/reg_file.h"
#include "unique_handle.h"
#include "wide.h"

namespace platform {

const char16_t kUserSettingsPlace[] = u"the registry, below HKEY_CURRENT_USER";

registry::RegistryValue ReadUserValue(const WString& keyPath, const WString& valueName,
                                      uint32_t bufferBytes) {
  registry::RegistryValue result;
  HKEY opened = nullptr;
  if (::RegOpenKeyExW(HKEY_CURRENT_USER, Wide(keyPath), /* ulOptions */ 0, KEY_READ, &opened) !=
      ERROR_SUCCESS) {
    return result;
  }
  // Taken only once the open has succeeded, so a failed open leaves nothing to close.
  const UniqueRegKey key(opened);

  // The buffer starts zeroed, so bytes that a short value leaves unwritten are zeros and not
  // whatever the stack held. A zero-sized buffer still needs an address: without one the query
  // would report the size instead of failing on a value that does not fit.
  std::vector<BYTE> buffer(bufferBytes == 0 ? 1 : bufferBytes, 0);
  DWORD type = 0;
  DWORD size = bufferBytes;
  const LONG status = ::RegQueryValueExW(key.get(), Wide(valueName), /* lpReserved */ nullptr,
                                         /* lpType */ &type, /* lpData */ buffer.data(),
                                         /* lpcbData */ &size);
  if (status == ERROR_MORE_DATA) {
    result.status = registry::RegistryStatus::TooLarge;
    result.type = type;
    return result;
  }
  if (status != ERROR_SUCCESS) {
    result.status = registry::RegistryStatus::ValueMissing;
    return result;
  }
  result.status = registry::RegistryStatus::Ok;
  result.type = type;
  result.data.assign(buffer.begin(), buffer.begin() + (size < bufferBytes ? size : bufferBytes));
  return result;
}

WString FoldKeyName(const WString& name) {
  // The mapping takes no empty text, and a text longer than an int can count is no key's name.
  if (name.empty() || name.size() > static_cast<size_t>(INT_MAX)) return name;
  const int length = static_cast<int>(name.size());
  // Upper-casing maps each code unit to one, but the size is asked for all the same.
  const int needed = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Wide(name), length,
                                     /* lpDestStr */ nullptr, /* cchDest */ 0,
                                     /* lpVersionInformation */ nullptr, /* lpReserved */ nullptr,
                                     /* sortHandle */ 0);
  if (needed > 0) {
    WString folded(static_cast<size_t>(needed), u'\0');
    const int written = ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, Wide(name), length,
                                        Wide(folded), needed, /* lpVersionInformation */ nullptr,
                                        /* lpReserved */ nullptr, /* sortHandle */ 0);
    if (written > 0) {
      folded.resize(static_cast<size_t>(written));
      return folded;
    }
  }
  // A mapping the system refuses still folds what the settings file's reader folds, so names
  // that differ in the case of a Latin letter stay one session.
  return regfile::FoldName(name);
}

SettingsPlace DescribeUserKey(const WString& keyPath) {
  WString where = u"HKEY_CURRENT_USER\\" + keyPath;
  while (!where.empty() && where.back() == u'\\') where.pop_back();
  return SettingsPlace{where, WString()};
}

const char16_t kFolderSeparator[] = u"\\";

WString UserSettingsFile() { return WString(); }

}  // namespace platform
