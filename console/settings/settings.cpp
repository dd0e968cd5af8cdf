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

const char16_t kSingleInstanceValue[] = u"SingleInstance";

bool ReadSingleInstance(const WString& productTitle, const WString& sessionName) {
  const WString sessionKey = SessionKeyPath(productTitle, sessionName);
  const registry::RegistryValue common = platform::ReadUserValue(
      text::FormatOne(kSessionManagerKey, productTitle), kSingleInstanceValue, kLimitBufferBytes);
  const registry::RegistryValue session =
      sessionKey.empty()
          ? registry::RegistryValue{}
          : platform::ReadUserValue(sessionKey, kSingleInstanceValue, kLimitBufferBytes);
  return LimitFromValues(common, session) != 0;
}
