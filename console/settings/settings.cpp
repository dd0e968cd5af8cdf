#include "settings.h"

#include "platform/registry.h"

namespace {

const char16_t kSessionManagerKey[] = u"Software\\Corvantic\\%s\\SessionManager\\";
const char16_t kCommonKey[] = u"Software\\Corvantic\\%s\\Common\\";
const char16_t kHideWindowValue[] = u"HideCommandLineWindow";
const char16_t kHomeDirValue[] = u"HomeDir";
const char16_t kSessionsKey[] = u"Sessions\\";

// A value that cannot be used counts as absent, so that a broken override leaves the common
// value in force.
bool UsableLimit(const registry::RegistryValue& value) {
  return value.status == registry::RegistryStatus::Ok && value.type == registry::kRegDword &&
         value.data.size() == kLimitBufferBytes;
}

}  // namespace

const char16_t kMaxRunSecondsValue[] = u"MaxRunSeconds";
const char16_t kMaxQuietSecondsValue[] = u"MaxQuietSeconds";

bool HideWindowFromValue(const registry::RegistryValue& value) {
  if (value.status != registry::RegistryStatus::Ok) return false;
  if (value.type != registry::kRegDword) return false;
  // A shorter value reads as if the rest of the four bytes were zeros.
  return registry::DwordFromBytes(value.data) != 0;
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
  return text::UpToNul(text::FromUtf16Le(value.data.data(), count));
}

bool IsCommandLineWindowHidden(WString productTitle) {
  return HideWindowFromValue(platform::ReadUserValue(
      text::FormatOne(kSessionManagerKey, productTitle), kHideWindowValue, kHideWindowBufferBytes));
}

WString ReadHomeDir(const WString& productTitle) {
  return HomeDirFromValue(platform::ReadUserValue(text::FormatOne(kCommonKey, productTitle),
                                                  kHomeDirValue, kHomeDirBufferChars * 2));
}

HomeDirSetting ReadHomeDirSetting(const WString& productTitle) {
  const platform::SettingsPlace place =
      platform::DescribeUserKey(text::FormatOne(kCommonKey, productTitle));
  return HomeDirSetting{ReadHomeDir(productTitle), place.where, place.unreadable};
}

std::vector<WString> HomeDirAdvice(const HomeDirSetting& setting, const WString& converterPath) {
  if (!setting.unreadable.empty()) {
    return {u"Cannot read the settings file \"" + setting.where + u"\": " + setting.unreadable +
            u"."};
  }
  if (setting.homeDir.empty()) return {u"HomeDir is not set in " + setting.where + u"."};
  std::vector<WString> lines = {u"Converter: \"" + converterPath + u"\" (HomeDir in " +
                                setting.where + u")."};
  const WString separator = platform::kFolderSeparator;
  if (setting.homeDir.compare(setting.homeDir.size() - separator.size(), WString::npos,
                              separator) != 0) {
    lines.push_back(u"HomeDir should end with \"" + separator + u"\".");
  }
  // The helper starts the converter in the folder as stored, never expanded, whatever the
  // value's type: a %NAME% in it names a folder that does not exist.
  if (setting.homeDir.find(u'%') != WString::npos) {
    lines.push_back(u"HomeDir is used as stored: %...% is not expanded.");
  }
  return lines;
}

uint32_t LimitFromValues(const registry::RegistryValue& common,
                         const registry::RegistryValue& session) {
  if (UsableLimit(session)) return registry::DwordFromBytes(session.data);
  if (UsableLimit(common)) return registry::DwordFromBytes(common.data);
  return 0;
}

WString SessionKeyPath(const WString& productTitle, const WString& sessionName) {
  if (sessionName.empty() || sessionName.size() > kLongestKeyName) return WString();
  if (sessionName.find(u'\\') != WString::npos) return WString();
  return text::FormatOne(kSessionManagerKey, productTitle) + kSessionsKey + sessionName;
}

RunLimits ReadRunLimits(const WString& productTitle, const WString& sessionName) {
  const WString commonKey = text::FormatOne(kSessionManagerKey, productTitle);
  const WString sessionKey = SessionKeyPath(productTitle, sessionName);
  const auto read = [&](const char16_t* name) {
    const registry::RegistryValue common =
        platform::ReadUserValue(commonKey, name, kLimitBufferBytes);
    const registry::RegistryValue session =
        sessionKey.empty() ? registry::RegistryValue{}
                           : platform::ReadUserValue(sessionKey, name, kLimitBufferBytes);
    return LimitFromValues(common, session);
  };
  RunLimits limits;
  limits.maxRunSeconds = read(kMaxRunSecondsValue);
  limits.maxQuietSeconds = read(kMaxQuietSecondsValue);
  return limits;
}
