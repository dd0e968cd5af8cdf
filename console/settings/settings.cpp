#include "settings.h"

#include <optional>
#include <string>
#include <utility>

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

WString TypeName(uint32_t type) {
  switch (type) {
    case 0: return u"REG_NONE";
    case registry::kRegSz: return u"REG_SZ";
    case registry::kRegExpandSz: return u"REG_EXPAND_SZ";
    case registry::kRegBinary: return u"REG_BINARY";
    case registry::kRegDword: return u"REG_DWORD";
    case 5: return u"REG_DWORD_BIG_ENDIAN";
    case 6: return u"REG_LINK";
    case registry::kRegMultiSz: return u"REG_MULTI_SZ";
    case registry::kRegQword: return u"REG_QWORD";
    default: return u"value of type " + text::FromUtf8(std::to_string(type));
  }
}

WString Number(size_t number) { return text::FromUtf8(std::to_string(number)); }

// What is wrong with a value whatever its type should be: natively, a line of the settings file
// that holds a byte that is not UTF-8. Empty when nothing is.
WString EncodingProblem(const registry::RegistryValue& value) {
  if (value.status != registry::RegistryStatus::NotUtf8) return WString();
  return u"not UTF-8 (line " + Number(value.line) + u")";
}

// What is wrong with a value that should be a REG_DWORD; empty when nothing is, or when the
// value is simply not there. A shorter one is wrong only where the whole four bytes are needed.
WString DwordProblem(const registry::RegistryValue& value, bool shorterAllowed) {
  if (WString encoding = EncodingProblem(value); !encoding.empty()) return encoding;
  if (value.status != registry::RegistryStatus::Ok &&
      value.status != registry::RegistryStatus::TooLarge) {
    return WString();
  }
  if (value.type != registry::kRegDword) return u"a " + TypeName(value.type) + u", not a REG_DWORD";
  if (value.status == registry::RegistryStatus::TooLarge) {
    return u"a REG_DWORD of more than 4 bytes, not 4";
  }
  if (value.data.size() == kLimitBufferBytes || shorterAllowed) return WString();
  return u"a REG_DWORD of " + Number(value.data.size()) + u" bytes, not 4";
}

// The same for a text: a REG_SZ or REG_EXPAND_SZ that ends with its NUL within the buffer.
WString TextProblem(const registry::RegistryValue& value, uint32_t bufferChars) {
  if (WString encoding = EncodingProblem(value); !encoding.empty()) return encoding;
  if (value.status != registry::RegistryStatus::Ok &&
      value.status != registry::RegistryStatus::TooLarge) {
    return WString();
  }
  if (value.type != registry::kRegSz && value.type != registry::kRegExpandSz) {
    return u"a " + TypeName(value.type) + u", not a REG_SZ or REG_EXPAND_SZ";
  }
  if (value.status == registry::RegistryStatus::TooLarge) {
    return u"longer than " + Number(bufferChars - 1) + u" characters";
  }
  const size_t count = value.data.size();
  if (count == 0) return WString();
  if (count % 2 != 0 || value.data[count - 2] != 0 || value.data[count - 1] != 0) {
    return u"a text without its closing NUL";
  }
  return WString();
}

// Reads the run's values, each from the session's key over the common one, and notes every
// value it passes over. A further value of the run is one more call here.
class RunValues {
 public:
  RunValues(const ValueReader& read, WString commonKey, WString sessionKey,
            std::vector<IgnoredValue>& ignored)
      : m_read(read),
        m_commonKey(std::move(commonKey)),
        m_sessionKey(std::move(sessionKey)),
        m_ignored(ignored) {}

  // The value from the common key alone, when it can be used.
  std::optional<registry::RegistryValue> Common(
      const char16_t* name, uint32_t bufferBytes,
      const std::function<WString(const registry::RegistryValue&)>& problem) {
    return Usable(m_commonKey, name, m_read(m_commonKey, name, bufferBytes), problem);
  }

  // The session's value when it can be used, else the common one when it can. Both are read,
  // so that an unusable value is named wherever it is.
  std::optional<registry::RegistryValue> Layered(
      const char16_t* name, uint32_t bufferBytes,
      const std::function<WString(const registry::RegistryValue&)>& problem) {
    std::optional<registry::RegistryValue> common = Common(name, bufferBytes, problem);
    if (m_sessionKey.empty()) return common;
    std::optional<registry::RegistryValue> session =
        Usable(m_sessionKey, name, m_read(m_sessionKey, name, bufferBytes), problem);
    return session ? session : common;
  }

 private:
  std::optional<registry::RegistryValue> Usable(
      const WString& keyPath, const char16_t* name, registry::RegistryValue value,
      const std::function<WString(const registry::RegistryValue&)>& problem) {
    if (WString what = problem(value); !what.empty()) {
      WString key = keyPath;
      if (!key.empty() && key.back() == u'\\') key.pop_back();
      m_ignored.push_back(IgnoredValue{name, std::move(key), std::move(what)});
      return std::nullopt;
    }
    if (value.status != registry::RegistryStatus::Ok) return std::nullopt;
    return value;
  }

  const ValueReader& m_read;
  WString m_commonKey;
  WString m_sessionKey;
  std::vector<IgnoredValue>& m_ignored;
};

// H:MM:SS, hours past 24 counted on.
WString Duration(uint32_t seconds) {
  const auto twoDigits = [](uint32_t number) {
    return text::FromUtf8((number < 10 ? "0" : "") + std::to_string(number));
  };
  return text::FromUtf8(std::to_string(seconds / 3600)) + u":" + twoDigits(seconds / 60 % 60) +
         u":" + twoDigits(seconds % 60);
}

}  // namespace

const char16_t kMaxRunSecondsValue[] = u"MaxRunSeconds";
const char16_t kMaxQuietSecondsValue[] = u"MaxQuietSeconds";
const char16_t kLogFileValue[] = u"LogFile";
const char16_t kSingleInstanceValue[] = u"SingleInstance";

WString IgnoredText(const IgnoredValue& value, const WString& settingsFile) {
  WString line = u"Ignored " + value.name + u" in HKEY_CURRENT_USER\\" + value.keyPath;
  if (!settingsFile.empty()) line += u" of " + settingsFile;
  return line + u": " + value.problem + u".";
}

RunSettings ReadRunSettings(const WString& productTitle, const WString& sessionName,
                            const ValueReader& read) {
  RunSettings settings;
  RunValues values(read, text::FormatOne(kSessionManagerKey, productTitle),
                   SessionKeyPath(productTitle, sessionName), settings.ignored);
  const auto limit = [](const registry::RegistryValue& value) {
    return DwordProblem(value, /* shorterAllowed */ false);
  };
  // A shorter HideCommandLineWindow reads as if the rest of its four bytes were zeros, as it
  // always has; only a value of another type or a longer one is passed over.
  if (const auto hide = values.Common(kHideWindowValue, kHideWindowBufferBytes,
                                      [](const registry::RegistryValue& value) {
                                        return DwordProblem(value, /* shorterAllowed */ true);
                                      })) {
    settings.hideWindow = HideWindowFromValue(*hide);
  }
  if (const auto run = values.Layered(kMaxRunSecondsValue, kLimitBufferBytes, limit)) {
    settings.limits.maxRunSeconds = registry::DwordFromBytes(run->data);
  }
  if (const auto quiet = values.Layered(kMaxQuietSecondsValue, kLimitBufferBytes, limit)) {
    settings.limits.maxQuietSeconds = registry::DwordFromBytes(quiet->data);
  }
  if (const auto single = values.Layered(kSingleInstanceValue, kLimitBufferBytes, limit)) {
    settings.singleInstance = registry::DwordFromBytes(single->data) != 0;
  }
  if (const auto logFile = values.Layered(kLogFileValue, kLogFileBufferChars * 2,
                                          [](const registry::RegistryValue& value) {
                                            return TextProblem(value, kLogFileBufferChars);
                                          })) {
    // An empty text in the session's key turns the common log file off for that session.
    settings.logFile.path = HomeDirFromValue(*logFile);
    settings.logFile.expand = logFile->type == registry::kRegExpandSz;
  }
  return settings;
}

RunSettings ReadRunSettings(const WString& productTitle, const WString& sessionName) {
  return ReadRunSettings(productTitle, sessionName, platform::ReadUserValue);
}

WString LimitsText(const RunLimits& limits) {
  if (limits.maxRunSeconds == 0 && limits.maxQuietSeconds == 0) return WString();
  WString line = u"Limits: ";
  if (limits.maxRunSeconds != 0) line += Duration(limits.maxRunSeconds) + u" in all";
  if (limits.maxRunSeconds != 0 && limits.maxQuietSeconds != 0) line += u", ";
  if (limits.maxQuietSeconds != 0) line += Duration(limits.maxQuietSeconds) + u" without status";
  return line + u".";
}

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

bool IsCommandLineWindowHidden(const WString& productTitle) {
  return HideWindowFromValue(platform::ReadUserValue(
      text::FormatOne(kSessionManagerKey, productTitle), kHideWindowValue, kHideWindowBufferBytes));
}

WString ReadHomeDir(const WString& productTitle) {
  return HomeDirFromValue(platform::ReadUserValue(text::FormatOne(kCommonKey, productTitle),
                                                  kHomeDirValue, kHomeDirBufferChars * 2));
}

HomeDirSetting ReadHomeDirSetting(const WString& productTitle) {
  const WString key = text::FormatOne(kCommonKey, productTitle);
  const platform::SettingsPlace place = platform::DescribeUserKey(key);
  const registry::RegistryValue value =
      platform::ReadUserValue(key, kHomeDirValue, kHomeDirBufferChars * 2);
  HomeDirSetting setting{HomeDirFromValue(value), place.where, place.unreadable, WString()};
  if (WString problem = EncodingProblem(value); !problem.empty()) {
    WString keyPath = key;
    if (!keyPath.empty() && keyPath.back() == u'\\') keyPath.pop_back();
    setting.ignored = IgnoredText(IgnoredValue{kHomeDirValue, keyPath, std::move(problem)},
                                  platform::UserSettingsFile());
  }
  return setting;
}

std::vector<WString> HomeDirAdvice(const HomeDirSetting& setting, const WString& converterPath) {
  if (!setting.unreadable.empty()) {
    return {u"Cannot read the settings file \"" + setting.where + u"\": " + setting.unreadable +
            u"."};
  }
  if (setting.homeDir.empty() && !setting.ignored.empty()) return {setting.ignored};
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
