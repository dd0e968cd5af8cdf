#include "settings.h"

#include <cstring>

#include "platform/registry.h"

namespace {

const char16_t kSessionManagerKey[] = u"Software\\Corvantic\\%s\\SessionManager\\";
const char16_t kCommonKey[] = u"Software\\Corvantic\\%s\\Common\\";
const char16_t kHideWindowValue[] = u"HideCommandLineWindow";
const char16_t kHomeDirValue[] = u"HomeDir";

}  // namespace

bool HideWindowFromValue(const registry::RegistryValue& value) {
  if (value.status != registry::RegistryStatus::Ok) return false;
  if (value.type != registry::kRegDword) return false;
  // A shorter value reads as if the rest of the four bytes were zeros.
  uint8_t bytes[4] = {0, 0, 0, 0};
  if (!value.data.empty()) {
    std::memcpy(bytes, value.data.data(), value.data.size() < 4 ? value.data.size() : 4);
  }
  const uint32_t number = static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                          (static_cast<uint32_t>(bytes[2]) << 16) |
                          (static_cast<uint32_t>(bytes[3]) << 24);
  return number != 0;
}

WString HomeDirFromValue(const registry::RegistryValue& value) {
  if (value.status != registry::RegistryStatus::Ok) return WString();
  if (value.type != registry::kRegSz && value.type != registry::kRegExpandSz) return WString();
  const size_t count = value.data.size();
  if (count == 0) return WString();
  // The text must end with its NUL inside the bytes the read reported; a value stored without
  // it could otherwise run on into whatever the buffer held.
  if (count % 2 != 0) return WString();
  if (value.data[count - 2] != 0 || value.data[count - 1] != 0) return WString();
  WString textValue;
  for (size_t i = 0; i + 1 < count; i += 2) {
    const auto unit = static_cast<char16_t>(value.data[i] | (value.data[i + 1] << 8));
    if (unit == 0) break;
    textValue += unit;
  }
  return textValue;
}

bool IsCommandLineWindowHidden(WString productTitle) {
  return HideWindowFromValue(platform::ReadUserValue(
      text::FormatOne(kSessionManagerKey, productTitle), kHideWindowValue, kHideWindowBufferBytes));
}

WString ReadHomeDir(const WString& productTitle) {
  return HomeDirFromValue(platform::ReadUserValue(text::FormatOne(kCommonKey, productTitle),
                                                  kHomeDirValue, kHomeDirBufferChars * 2));
}
