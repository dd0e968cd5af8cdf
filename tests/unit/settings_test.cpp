#include "settings/settings.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app.h"
#include "base/reg_file.h"
#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#endif

namespace {

std::vector<uint8_t> Utf16Le(const WString& text, bool withNul) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

std::vector<uint8_t> Dword(uint32_t number) {
  return {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8),
          static_cast<uint8_t>(number >> 16), static_cast<uint8_t>(number >> 24)};
}

const WString kLongest = u"C:\\" + WString(255, u'd') + u"\\";  // 259 characters
const WString kTooLong = kLongest + u"x";                       // 260 characters

// A value as it is stored: every row below can be stored in a real registry as well as written
// down in an export file.
struct Stored {
  bool keyExists;
  bool valueExists;
  uint32_t type;
  std::vector<uint8_t> data;
};

const Stored kNoKey{false, false, 0, {}};
const Stored kNoValue{true, false, 0, {}};
Stored Value(uint32_t type, std::vector<uint8_t> data) {
  return Stored{true, true, type, std::move(data)};
}

// What each setting makes of a stored value. Each table runs through both readers below.

struct HideWindowCase {
  const char* what;
  Stored stored;
  bool expected;
};

const HideWindowCase kHideWindowCases[] = {
    {"no key", kNoKey, false},
    {"no value", kNoValue, false},
    {"DWORD 0", Value(registry::kRegDword, Dword(0)), false},
    {"DWORD 1", Value(registry::kRegDword, Dword(1)), true},
    {"DWORD 7", Value(registry::kRegDword, Dword(7)), true},
    {"DWORD with only its high byte set", Value(registry::kRegDword, Dword(0x01000000)), true},
    {"DWORD stored as the text 1", Value(registry::kRegSz, Utf16Le(u"1", true)), false},
    {"the same four bytes as binary", Value(registry::kRegBinary, Dword(1)), false},
    {"the same four bytes as a QWORD's type", Value(registry::kRegQword, Dword(1)), false},
    {"QWORD 1, too large for the buffer of four bytes",
     Value(registry::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}), false},
    // A shorter value reads as the buffer the reader zeroed before the read.
    {"DWORD of two bytes, 1", Value(registry::kRegDword, {1, 0}), true},
    {"DWORD of two bytes, 0", Value(registry::kRegDword, {0, 0}), false},
    {"DWORD of no bytes", Value(registry::kRegDword, {}), false},
};

struct HomeDirCase {
  const char* what;
  Stored stored;
  WString expected;
};

const HomeDirCase kHomeDirCases[] = {
    {"no key", kNoKey, u""},
    {"no value", kNoValue, u""},
    {"a text", Value(registry::kRegSz, Utf16Le(u"C:\\Conv\\", true)), u"C:\\Conv\\"},
    {"a text with blanks", Value(registry::kRegSz, Utf16Le(u"C:\\Program Files\\Conv\\", true)),
     u"C:\\Program Files\\Conv\\"},
    {"259 characters", Value(registry::kRegSz, Utf16Le(kLongest, true)), kLongest},
    {"260 characters, too large for the buffer", Value(registry::kRegSz, Utf16Le(kTooLong, true)),
     u""},
    {"260 characters without the NUL, filling the buffer",
     Value(registry::kRegSz, Utf16Le(kTooLong, false)), u""},
    {"REG_EXPAND_SZ, unexpanded",
     Value(registry::kRegExpandSz, Utf16Le(u"%ProgramFiles%\\Conv\\", true)),
     u"%ProgramFiles%\\Conv\\"},
    {"without its NUL", Value(registry::kRegSz, Utf16Le(u"C:\\Conv\\", false)), u""},
    {"one character without its NUL", Value(registry::kRegSz, Utf16Le(u"C", false)), u""},
    {"a last character whose low byte is 0", Value(registry::kRegSz, Utf16Le(u"C:\\\u0100", false)),
     u""},
    {"empty as zero bytes", Value(registry::kRegSz, {}), u""},
    {"empty as a lone NUL", Value(registry::kRegSz, {0, 0}), u""},
    {"an inner NUL", Value(registry::kRegSz, Utf16Le(WString(u"C:\\A\0B\\", 7), true)), u"C:\\A"},
    {"an odd byte count ending in NULs", Value(registry::kRegSz, {0x43, 0, 0, 0, 0}), u""},
    {"a list of texts", Value(registry::kRegMultiSz, Utf16Le(WString(u"C:\\Conv\\\0", 9), true)),
     u""},
    {"a number", Value(registry::kRegDword, Dword(7)), u""},
    {"a number whose bytes read as C:", Value(registry::kRegDword, Dword(0x5C003A43)), u""},
    {"text bytes typed as binary", Value(registry::kRegBinary, Utf16Le(u"C:\\Conv\\", true)), u""},
};

// A limit as the common value beside HideCommandLineWindow and the one in a session's key
// (SessionManager\Sessions\<storedUnder>), read for one session name. Each row is read for both
// limits.
struct LimitCase {
  const char* what;
  Stored common;
  Stored session;
  WString sessionName;
  WString storedUnder;  // the session key's name below Sessions
  uint32_t expected;
};

const WString kLongestSessionName(255, u's');

const LimitCase kLimitCases[] = {
    {"no key", kNoKey, kNoKey, u"Nightly", u"Nightly", 0},
    {"no value", kNoValue, kNoKey, u"Nightly", u"Nightly", 0},
    {"DWORD 0", Value(registry::kRegDword, Dword(0)), kNoKey, u"Nightly", u"Nightly", 0},
    {"DWORD 30", Value(registry::kRegDword, Dword(30)), kNoKey, u"Nightly", u"Nightly", 30},
    {"the largest DWORD", Value(registry::kRegDword, Dword(0xFFFFFFFF)), kNoKey, u"Nightly",
     u"Nightly", 0xFFFFFFFF},
    {"the text 30", Value(registry::kRegSz, Utf16Le(u"30", true)), kNoKey, u"Nightly", u"Nightly",
     0},
    {"the same four bytes as binary", Value(registry::kRegBinary, Dword(30)), kNoKey, u"Nightly",
     u"Nightly", 0},
    {"QWORD 30, too large for the buffer", Value(registry::kRegQword, {30, 0, 0, 0, 0, 0, 0, 0}),
     kNoKey, u"Nightly", u"Nightly", 0},
    {"DWORD of two bytes", Value(registry::kRegDword, {30, 0}), kNoKey, u"Nightly", u"Nightly", 0},
    {"DWORD of no bytes", Value(registry::kRegDword, {}), kNoKey, u"Nightly", u"Nightly", 0},
    {"the session's value over the common one", Value(registry::kRegDword, Dword(30)),
     Value(registry::kRegDword, Dword(5)), u"Nightly", u"Nightly", 5},
    {"the session's 0 over the common one", Value(registry::kRegDword, Dword(30)),
     Value(registry::kRegDword, Dword(0)), u"Nightly", u"Nightly", 0},
    {"the session's value alone", kNoValue, Value(registry::kRegDword, Dword(5)), u"Nightly",
     u"Nightly", 5},
    {"a session key without the value", Value(registry::kRegDword, Dword(30)), kNoValue, u"Nightly",
     u"Nightly", 30},
    {"a session value of another type", Value(registry::kRegDword, Dword(30)),
     Value(registry::kRegSz, Utf16Le(u"5", true)), u"Nightly", u"Nightly", 30},
    {"another session's value", Value(registry::kRegDword, Dword(30)),
     Value(registry::kRegDword, Dword(5)), u"Nightly", u"Weekly", 30},
    // Read as a key path, the name would lead to the key "ly" inside the key "Night".
    {"a session name with a backslash", Value(registry::kRegDword, Dword(30)),
     Value(registry::kRegDword, Dword(5)), u"Night\\ly", u"Night\\ly", 30},
    {"the longest session name a key can have", Value(registry::kRegDword, Dword(30)),
     Value(registry::kRegDword, Dword(5)), kLongestSessionName, kLongestSessionName, 5},
    {"a session name longer than a key's", Value(registry::kRegDword, Dword(30)), kNoKey,
     kLongestSessionName + u"s", kLongestSessionName, 30},
};

std::string HexList(const std::vector<uint8_t>& data) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += ',';
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 0x0F];
  }
  return out;
}

// The whole of HKEY_CURRENT_USER as an export file that holds just the stored value under the
// product's subkey, or less. Every value goes down as hex(N), the one form that says any type
// and bytes.
std::string ExportFile(const WString& productTitle, const char* subkey, const char* valueName,
                       const Stored& stored) {
  std::string file = "Windows Registry Editor Version 5.00\r\n\r\n";
  if (stored.keyExists) {
    file += "[HKEY_CURRENT_USER\\Software\\Corvantic\\" + text::ToUtf8(productTitle) + "\\" +
            subkey + "]\r\n";
  }
  if (stored.valueExists) {
    char type[16];
    snprintf(type, sizeof type, "%x", stored.type);
    file += std::string("\"") + valueName + "\"=hex(" + type + "):" + HexList(stored.data) + "\r\n";
  }
  return file;
}

// One value as a line of an export file, in the form that says any type and bytes.
std::string ValueLine(const char* valueName, const Stored& stored) {
  char type[16];
  snprintf(type, sizeof type, "%x", stored.type);
  return std::string("\"") + valueName + "\"=hex(" + type + "):" + HexList(stored.data) + "\r\n";
}

// A value for the export file of several keys: under the product's subkey, or less.
struct Entry {
  std::string subkey;
  const char* valueName;
  Stored stored;
};

std::string ExportFileOf(const WString& productTitle, const std::vector<Entry>& entries) {
  std::string file = "Windows Registry Editor Version 5.00\r\n\r\n";
  for (const Entry& entry : entries) {
    if (!entry.stored.keyExists) continue;
    file += "[HKEY_CURRENT_USER\\Software\\Corvantic\\" + text::ToUtf8(productTitle) + "\\" +
            entry.subkey + "]\r\n";
    if (entry.stored.valueExists) file += ValueLine(entry.valueName, entry.stored);
    file += "\r\n";
  }
  return file;
}

// The settings a run reads at its start, each from the session's key over the common one, and
// the values it passes over with a line that says what is wrong.
struct Ignored {
  const char* name;
  const char* subkey;  // below the product's key
  const char* problem;
};

struct RunSettingsCase {
  const char* what;
  std::vector<Entry> entries;
  bool hideWindow;
  RunLimits limits;
  LogFileSetting logFile;
  std::vector<Ignored> ignored;
  bool singleInstance = false;
};

const char kManager[] = "SessionManager";
const char kNightly[] = "SessionManager\\Sessions\\Nightly";
const WString kLongestLogFile(kLogFileBufferChars - 1, u'l');

const RunSettingsCase kRunSettingsCases[] = {
    {"nothing set", {}, false, {0, 0}, {u"", false}, {}},
    {"every value as it should be",
     {{kManager, "HideCommandLineWindow", Value(registry::kRegDword, Dword(1))},
      {kManager, "MaxRunSeconds", Value(registry::kRegDword, Dword(14400))},
      {kManager, "MaxQuietSeconds", Value(registry::kRegDword, Dword(600))},
      {kManager, "LogFile", Value(registry::kRegSz, Utf16Le(u"C:\\Logs\\{session}.log", true))},
      {kManager, "SingleInstance", Value(registry::kRegDword, Dword(1))}},
     true,
     {14400, 600},
     {u"C:\\Logs\\{session}.log", false},
     {},
     true},
    {"MaxRunSeconds as text",
     {{kManager, "MaxRunSeconds", Value(registry::kRegSz, Utf16Le(u"30", true))}},
     false,
     {0, 0},
     {u"", false},
     {{"MaxRunSeconds", kManager, "a REG_SZ, not a REG_DWORD"}}},
    {"MaxQuietSeconds of two bytes",
     {{kManager, "MaxQuietSeconds", Value(registry::kRegDword, {30, 0})}},
     false,
     {0, 0},
     {u"", false},
     {{"MaxQuietSeconds", kManager, "a REG_DWORD of 2 bytes, not 4"}}},
    {"MaxRunSeconds of no bytes",
     {{kManager, "MaxRunSeconds", Value(registry::kRegDword, {})}},
     false,
     {0, 0},
     {u"", false},
     {{"MaxRunSeconds", kManager, "a REG_DWORD of 0 bytes, not 4"}}},
    {"MaxRunSeconds as a QWORD",
     {{kManager, "MaxRunSeconds", Value(registry::kRegQword, {30, 0, 0, 0, 0, 0, 0, 0})}},
     false,
     {0, 0},
     {u"", false},
     {{"MaxRunSeconds", kManager, "a REG_QWORD, not a REG_DWORD"}}},
    {"MaxRunSeconds as a DWORD of eight bytes",
     {{kManager, "MaxRunSeconds", Value(registry::kRegDword, {30, 0, 0, 0, 0, 0, 0, 0})}},
     false,
     {0, 0},
     {u"", false},
     {{"MaxRunSeconds", kManager, "a REG_DWORD of more than 4 bytes, not 4"}}},
    {"a session's unusable limit leaves the common one in force",
     {{kManager, "MaxRunSeconds", Value(registry::kRegDword, Dword(30))},
      {kNightly, "MaxRunSeconds", Value(registry::kRegBinary, Dword(5))}},
     false,
     {30, 0},
     {u"", false},
     {{"MaxRunSeconds", kNightly, "a REG_BINARY, not a REG_DWORD"}}},
    {"both unusable, each named once, common first",
     {{kManager, "MaxQuietSeconds", Value(registry::kRegSz, Utf16Le(u"30", true))},
      {kNightly, "MaxQuietSeconds", Value(registry::kRegMultiSz, Utf16Le(u"5", true))}},
     false,
     {0, 0},
     {u"", false},
     {{"MaxQuietSeconds", kManager, "a REG_SZ, not a REG_DWORD"},
      {"MaxQuietSeconds", kNightly, "a REG_MULTI_SZ, not a REG_DWORD"}}},
    {"HideCommandLineWindow as text is named",
     {{kManager, "HideCommandLineWindow", Value(registry::kRegSz, Utf16Le(u"1", true))}},
     false,
     {0, 0},
     {u"", false},
     {{"HideCommandLineWindow", kManager, "a REG_SZ, not a REG_DWORD"}}},
    // A shorter value reads as if the rest were zeros, as it always has.
    {"HideCommandLineWindow of two bytes is used",
     {{kManager, "HideCommandLineWindow", Value(registry::kRegDword, {1, 0})}},
     true,
     {0, 0},
     {u"", false},
     {}},
    {"HideCommandLineWindow of eight bytes",
     {{kManager, "HideCommandLineWindow", Value(registry::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0})}},
     false,
     {0, 0},
     {u"", false},
     {{"HideCommandLineWindow", kManager, "a REG_QWORD, not a REG_DWORD"}}},
    // Read from the common key alone.
    {"HideCommandLineWindow in a session's key counts for nothing",
     {{kNightly, "HideCommandLineWindow", Value(registry::kRegDword, Dword(1))}},
     false,
     {0, 0},
     {u"", false},
     {}},
    {"LogFile expandable",
     {{kManager, "LogFile",
       Value(registry::kRegExpandSz, Utf16Le(u"%LOCALAPPDATA%\\{session}.log", true))}},
     false,
     {0, 0},
     {u"%LOCALAPPDATA%\\{session}.log", true},
     {}},
    {"the session's LogFile over the common one",
     {{kManager, "LogFile", Value(registry::kRegSz, Utf16Le(u"C:\\All.log", true))},
      {kNightly, "LogFile", Value(registry::kRegExpandSz, Utf16Le(u"%TEMP%\\N.log", true))}},
     false,
     {0, 0},
     {u"%TEMP%\\N.log", true},
     {}},
    {"an empty LogFile in the session's key turns the common one off",
     {{kManager, "LogFile", Value(registry::kRegSz, Utf16Le(u"C:\\All.log", true))},
      {kNightly, "LogFile", Value(registry::kRegSz, {0, 0})}},
     false,
     {0, 0},
     {u"", false},
     {}},
    {"LogFile as a number",
     {{kManager, "LogFile", Value(registry::kRegDword, Dword(1))}},
     false,
     {0, 0},
     {u"", false},
     {{"LogFile", kManager, "a REG_DWORD, not a REG_SZ or REG_EXPAND_SZ"}}},
    {"LogFile without its NUL",
     {{kManager, "LogFile", Value(registry::kRegSz, Utf16Le(u"C:\\All.log", false))}},
     false,
     {0, 0},
     {u"", false},
     {{"LogFile", kManager, "a text without its closing NUL"}}},
    {"a session's unusable LogFile leaves the common one in force",
     {{kManager, "LogFile", Value(registry::kRegSz, Utf16Le(u"C:\\All.log", true))},
      {kNightly, "LogFile", Value(registry::kRegMultiSz, Utf16Le(u"C:\\N.log", true))}},
     false,
     {0, 0},
     {u"C:\\All.log", false},
     {{"LogFile", kNightly, "a REG_MULTI_SZ, not a REG_SZ or REG_EXPAND_SZ"}}},
    {"the longest LogFile",
     {{kManager, "LogFile", Value(registry::kRegSz, Utf16Le(kLongestLogFile, true))}},
     false,
     {0, 0},
     {kLongestLogFile, false},
     {}},
    {"a LogFile too long for the buffer",
     {{kManager, "LogFile", Value(registry::kRegSz, Utf16Le(kLongestLogFile + u"l", true))}},
     false,
     {0, 0},
     {u"", false},
     {{"LogFile", kManager, "longer than 32766 characters"}}},
    {"every kind at once, in the order read",
     {{kManager, "HideCommandLineWindow", Value(registry::kRegBinary, Dword(1))},
      {kManager, "MaxRunSeconds", Value(registry::kRegSz, Utf16Le(u"1", true))},
      {kManager, "MaxQuietSeconds", Value(registry::kRegDword, {1})},
      {kManager, "LogFile", Value(registry::kRegDword, Dword(1))},
      {kNightly, "MaxRunSeconds", Value(registry::kRegSz, Utf16Le(u"1", true))}},
     false,
     {0, 0},
     {u"", false},
     {{"HideCommandLineWindow", kManager, "a REG_BINARY, not a REG_DWORD"},
      {"MaxRunSeconds", kManager, "a REG_SZ, not a REG_DWORD"},
      {"MaxRunSeconds", kNightly, "a REG_SZ, not a REG_DWORD"},
      {"MaxQuietSeconds", kManager, "a REG_DWORD of 1 bytes, not 4"},
      {"LogFile", kManager, "a REG_DWORD, not a REG_SZ or REG_EXPAND_SZ"}}},
    // SingleInstance is read with the rest, as the limits are, and named where it cannot be used.
    {"SingleInstance as text",
     {{kManager, "SingleInstance", Value(registry::kRegSz, Utf16Le(u"1", true))}},
     false,
     {0, 0},
     {u"", false},
     {{"SingleInstance", kManager, "a REG_SZ, not a REG_DWORD"}},
     false},
    {"SingleInstance of two bytes",
     {{kManager, "SingleInstance", Value(registry::kRegDword, {1, 0})}},
     false,
     {0, 0},
     {u"", false},
     {{"SingleInstance", kManager, "a REG_DWORD of 2 bytes, not 4"}},
     false},
    {"SingleInstance as a QWORD",
     {{kManager, "SingleInstance", Value(registry::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0})}},
     false,
     {0, 0},
     {u"", false},
     {{"SingleInstance", kManager, "a REG_QWORD, not a REG_DWORD"}},
     false},
    {"a session's unusable SingleInstance leaves the common one in force",
     {{kManager, "SingleInstance", Value(registry::kRegDword, Dword(1))},
      {kNightly, "SingleInstance", Value(registry::kRegBinary, Dword(0))}},
     false,
     {0, 0},
     {u"", false},
     {{"SingleInstance", kNightly, "a REG_BINARY, not a REG_DWORD"}},
     true},
    {"the session's SingleInstance 0 over the common one",
     {{kManager, "SingleInstance", Value(registry::kRegDword, Dword(1))},
      {kNightly, "SingleInstance", Value(registry::kRegDword, Dword(0))}},
     false,
     {0, 0},
     {u"", false},
     {},
     false},
};

const char kHideWindowSubkey[] = "SessionManager";
const char kHideWindowName[] = "HideCommandLineWindow";
const char kHomeDirSubkey[] = "Common";
const char kHomeDirName[] = "HomeDir";

#ifdef _WIN32

// A product title of the tests' own, so that the demo's settings in the same registry stay.
const char16_t kProductTitle[] = u"QuellmarshTest";
const wchar_t kProductKey[] = L"Software\\Corvantic\\QuellmarshTest";

// The build's registry: Wine's, under test.
class LiveRegistry {
 public:
  LiveRegistry() { RemoveProductKey(); }
  ~LiveRegistry() { RemoveProductKey(); }

  static void RemoveProductKey() {
    const LONG status = RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
  }

  // Leaves the product's key holding just the stored value under subkey, or less.
  void Store(const char* subkey, const char* valueName, const Stored& stored) {
    StoreAll({Entry{subkey, valueName, stored}});
  }

  // Leaves the product's key holding just the stored values, or less.
  void StoreAll(const std::vector<Entry>& entries) {
    RemoveProductKey();
    for (const Entry& entry : entries) {
      Add(entry.subkey, entry.valueName, entry.stored);
      if (::testing::Test::HasFatalFailure()) return;
    }
  }

 private:
  void Add(const std::string& subkey, const char* valueName, const Stored& stored) {
    if (!stored.keyExists) return;
    const std::wstring path = std::wstring(kProductKey) + L"\\" + Widened(subkey.c_str());
    HKEY key = nullptr;
    ASSERT_EQ(
        RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), /* Reserved */ 0, /* lpClass */ nullptr,
                        /* dwOptions */ 0, KEY_SET_VALUE, /* lpSecurityAttributes */ nullptr, &key,
                        /* lpdwDisposition */ nullptr),
        ERROR_SUCCESS);
    LONG status = ERROR_SUCCESS;
    if (stored.valueExists) {
      // A text whose count leaves out its NUL gets one added when the character right after the
      // counted bytes is a NUL, so a character that is not one follows them: the value is stored
      // with exactly its own bytes.
      std::vector<uint8_t> bytes = stored.data;
      bytes.insert(bytes.end(), {0xFF, 0xFF, 0xFF, 0xFF});
      status = RegSetValueExW(key, Widened(valueName).c_str(), /* Reserved */ 0, stored.type,
                              stored.data.empty() ? nullptr : bytes.data(),
                              static_cast<DWORD>(stored.data.size()));
    }
    RegCloseKey(key);
    ASSERT_EQ(status, ERROR_SUCCESS);
  }

 private:
  static std::wstring Widened(const char* ascii) {
    return std::wstring(ascii, ascii + std::strlen(ascii));
  }
};

#else

const char16_t kProductTitle[] = u"Quellmarsh";

// Sets or clears one environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (const char* old = getenv(name)) m_old = std::string(old);
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (m_old) {
      setenv(m_name.c_str(), m_old->c_str(), 1);
    } else {
      unsetenv(m_name.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string m_name;
  std::optional<std::string> m_old;
};

// A fresh directory, removed with all it holds when the object goes.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "tavrenwick-settings-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) m_path = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return m_path; }

 private:
  std::filesystem::path m_path;
};

void WriteFile(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  ASSERT_TRUE(out.good()) << path;
}

// The build's registry: HKEY_CURRENT_USER as one export file where the user's configuration
// lives, here in a folder of the test's own.
class LiveRegistry {
 public:
  LiveRegistry() { EXPECT_FALSE(m_configHome.path().empty()); }

  // Writes the whole of HKEY_CURRENT_USER as a file that holds just the stored value under
  // subkey, or less.
  void Store(const char* subkey, const char* valueName, const Stored& stored) {
    WriteFile(m_configHome.path() / "Corvantic" / "HKCU.reg",
              ExportFile(kProductTitle, subkey, valueName, stored));
  }

  // The same with several values, each under its own subkey.
  void StoreAll(const std::vector<Entry>& entries) {
    WriteFile(m_configHome.path() / "Corvantic" / "HKCU.reg", ExportFileOf(kProductTitle, entries));
  }

 private:
  TempDir m_configHome;
  ScopedEnv m_xdg{"XDG_CONFIG_HOME", m_configHome.path().c_str()};
};

#endif

// The two readers that every stored value goes through: the parser of export files as it reads
// a file's bytes (the same code on both builds), and the settings' own read of the build's
// registry, with the key, the value name and the buffer that the settings choose.
enum class Reader { ExportFile, Registry };

std::string ReaderName(Reader reader) {
  return reader == Reader::ExportFile ? "ExportFile" : "Registry";
}
std::string ReaderParamName(const ::testing::TestParamInfo<Reader>& info) {
  return ReaderName(info.param);
}
void PrintTo(Reader reader, std::ostream* out) { *out << ReaderName(reader); }

class SettingsRead : public ::testing::TestWithParam<Reader> {
 protected:
  bool ReadHideWindow(const Stored& stored) {
    if (GetParam() == Reader::ExportFile) {
      const std::string file =
          ExportFile(kProductTitle, kHideWindowSubkey, kHideWindowName, stored);
      return HideWindowFromValue(regfile::ReadValue(file, KeyPath(kHideWindowSubkey),
                                                    text::FromUtf8(kHideWindowName),
                                                    kHideWindowBufferBytes));
    }
    m_registry.Store(kHideWindowSubkey, kHideWindowName, stored);
    return IsCommandLineWindowHidden(kProductTitle);
  }

  // Reads one limit of a row, by the name of its value, through ReadRunLimits.
  uint32_t ReadLimit(const LimitCase& row, const char* valueName) {
    const std::vector<Entry> entries = RowEntries(row, valueName);
#ifdef _WIN32
    // On Windows the settings read the registry itself, so the file's values are taken as
    // the settings take the registry's. Natively the build's registry is such a file, which
    // the settings' own reader reads below.
    if (GetParam() == Reader::ExportFile) {
      const std::string file = ExportFileOf(kProductTitle, entries);
      const WString name = text::FromUtf8(valueName);
      const WString sessionKey = SessionKeyPath(kProductTitle, row.sessionName);
      const registry::RegistryValue session =
          sessionKey.empty() ? registry::RegistryValue{}
                             : regfile::ReadValue(file, sessionKey, name, kLimitBufferBytes);
      return LimitFromValues(
          regfile::ReadValue(file, KeyPath(kHideWindowSubkey), name, kLimitBufferBytes), session);
    }
#endif
    m_registry.StoreAll(entries);
    const RunLimits limits = ReadRunLimits(kProductTitle, row.sessionName);
    return std::string(valueName) == "MaxRunSeconds" ? limits.maxRunSeconds
                                                     : limits.maxQuietSeconds;
  }

  // The entries of one value of a row: beside HideCommandLineWindow and in the session's key.
  static std::vector<Entry> RowEntries(const LimitCase& row, const char* valueName) {
    const std::string sessionSubkey =
        std::string(kHideWindowSubkey) + "\\Sessions\\" + text::ToUtf8(row.storedUnder);
    return {{kHideWindowSubkey, valueName, row.common}, {sessionSubkey, valueName, row.session}};
  }

  // The run's settings from the entries, read for one session.
  RunSettings ReadRun(const std::vector<Entry>& entries, const WString& sessionName) {
    if (GetParam() == Reader::ExportFile) {
      const std::string file = ExportFileOf(kProductTitle, entries);
      return ReadRunSettings(kProductTitle, sessionName,
                             [&file](const WString& key, const WString& name, uint32_t bytes) {
                               return regfile::ReadValue(file, key, name, bytes);
                             });
    }
    m_registry.StoreAll(entries);
    return ReadRunSettings(kProductTitle, sessionName);
  }

  WString ReadHomeDirOf(const Stored& stored) {
    if (GetParam() == Reader::ExportFile) {
      const std::string file = ExportFile(kProductTitle, kHomeDirSubkey, kHomeDirName, stored);
      return HomeDirFromValue(regfile::ReadValue(
          file, KeyPath(kHomeDirSubkey), text::FromUtf8(kHomeDirName), kHomeDirBufferChars * 2));
    }
    m_registry.Store(kHomeDirSubkey, kHomeDirName, stored);
    return ReadHomeDir(kProductTitle);
  }

 private:
  static WString KeyPath(const char* subkey) {
    return u"Software\\Corvantic\\" + WString(kProductTitle) + u"\\" + text::FromUtf8(subkey);
  }

  LiveRegistry m_registry;
};

TEST_P(SettingsRead, HideWindow) {
  for (const HideWindowCase& c : kHideWindowCases) {
    SCOPED_TRACE(c.what);
    const bool hidden = ReadHideWindow(c.stored);
    if (HasFatalFailure()) return;
    EXPECT_EQ(hidden, c.expected);
  }
}

TEST_P(SettingsRead, HomeDir) {
  for (const HomeDirCase& c : kHomeDirCases) {
    SCOPED_TRACE(c.what);
    const WString homeDir = ReadHomeDirOf(c.stored);
    if (HasFatalFailure()) return;
    EXPECT_EQ(homeDir, c.expected);
  }
}

TEST_P(SettingsRead, Limits) {
  for (const char* valueName : {"MaxRunSeconds", "MaxQuietSeconds"}) {
    for (const LimitCase& c : kLimitCases) {
      SCOPED_TRACE(std::string(valueName) + ", " + c.what);
      const uint32_t seconds = ReadLimit(c, valueName);
      if (HasFatalFailure()) return;
      EXPECT_EQ(seconds, c.expected);
      // The program takes its limits from the run's settings, read once at its start.
      const RunSettings settings = ReadRun(RowEntries(c, valueName), c.sessionName);
      if (HasFatalFailure()) return;
      EXPECT_EQ(std::string(valueName) == "MaxRunSeconds" ? settings.limits.maxRunSeconds
                                                          : settings.limits.maxQuietSeconds,
                c.expected);
    }
  }
}

TEST_P(SettingsRead, RunSettings) {
  for (const RunSettingsCase& c : kRunSettingsCases) {
    SCOPED_TRACE(c.what);
    const RunSettings settings = ReadRun(c.entries, u"Nightly");
    if (HasFatalFailure()) return;
    EXPECT_EQ(settings.hideWindow, c.hideWindow);
    EXPECT_EQ(settings.limits.maxRunSeconds, c.limits.maxRunSeconds);
    EXPECT_EQ(settings.limits.maxQuietSeconds, c.limits.maxQuietSeconds);
    EXPECT_EQ(settings.logFile.path, c.logFile.path);
    EXPECT_EQ(settings.logFile.expand, c.logFile.expand);
    EXPECT_EQ(settings.singleInstance, c.singleInstance);
    std::vector<std::string> ignored;
    for (const IgnoredValue& value : settings.ignored) {
      ignored.push_back(text::ToUtf8(value.name + u" | " + value.keyPath + u" | " + value.problem));
    }
    std::vector<std::string> expected;
    for (const Ignored& value : c.ignored) {
      expected.push_back(std::string(value.name) + " | Software\\Corvantic\\" +
                         text::ToUtf8(kProductTitle) + "\\" + value.subkey + " | " + value.problem);
    }
    EXPECT_EQ(ignored, expected);
  }
}

// SingleInstance is read with the run's settings as the limits are, and a value that would be
// a limit turns it on.
TEST_P(SettingsRead, SingleInstance) {
  for (const LimitCase& c : kLimitCases) {
    SCOPED_TRACE(c.what);
    const RunSettings settings = ReadRun(RowEntries(c, "SingleInstance"), c.sessionName);
    if (HasFatalFailure()) return;
    EXPECT_EQ(settings.singleInstance, c.expected != 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, SettingsRead, ::testing::Values(Reader::ExportFile, Reader::Registry),
                         ReaderParamName);

// A settings file with bytes that are not UTF-8, read as a run reads it: a value that holds
// such a byte is named with its line and counts as absent; a comment, a NUL after the last line,
// or a value the run does not read, changes nothing. The same parser reads the file on both
// builds. Lines: 1 the header, 2 blank, 3 SessionManager, 4 on the lines of the case.
struct NotUtf8Case {
  const char* what;
  std::string lines;  // below SessionManager; {product} stands for the product's title
  RunLimits limits;
  LogFileSetting logFile;
  bool singleInstance;
  std::vector<Ignored> ignored;
};

const char kZurich[] = "SessionManager\\Sessions\\Z\xC3\xBCrich";

const NotUtf8Case kNotUtf8Cases[] = {
    {"Latin-1 in a comment, a NUL after the last line",
     "; Konvertierung f\xFCr Z\xFCrich\r\n\"MaxRunSeconds\"=dword:0000001e ; f\xFCr\r\n" +
         std::string(1, '\0'),
     {30, 0},
     {u"", false},
     false,
     {}},
    {"Latin-1 in a text",
     "\"LogFile\"=\"C:\\\\Logs\\\\Caf\xE9.log\"\r\n\"SingleInstance\"=dword:00000001\r\n",
     {0, 0},
     {u"", false},
     true,
     {{"LogFile", kManager, "not UTF-8 (line 4)"}}},
    {"a number spoilt by the byte",
     "\r\n\"MaxQuietSeconds\"=dword:0000003\xB0\r\n",
     {0, 0},
     {u"", false},
     false,
     {{"MaxQuietSeconds", kManager, "not UTF-8 (line 5)"}}},
    {"overlong forms",
     "\"LogFile\"=\"C:\xE0\x80\xAFx.log\"\r\n\"HideCommandLineWindow\"=hex(4):01,\\\r\n"
     "  00,00,00 \xF0\x80\x80\xAF\r\n",
     {0, 0},
     {u"", false},
     false,
     {{"HideCommandLineWindow", kManager, "not UTF-8 (line 6)"},
      {"LogFile", kManager, "not UTF-8 (line 4)"}}},
    {"past U+10FFFF",
     "\"SingleInstance\"=dword:00000001\r\n"
     "\"SingleInstance\"=hex(4):01,00,00,00,\xF4\x90\x80\x80\r\n",
     {0, 0},
     {u"", false},
     false,
     {{"SingleInstance", kManager, "not UTF-8 (line 5)"}}},
    {"a value the run does not read",
     "\"Comment\"=\"caf\xE9\"\r\n\"MaxRunSeconds\"=dword:0000001e\r\n",
     {30, 0},
     {u"", false},
     false,
     {}},
    // The session's key written in Latin-1 is still its key: its values are named with the key's
    // line, and the common ones stay in force.
    {"a session's key whose name is Latin-1",
     "\"MaxRunSeconds\"=dword:0000001e\r\n"
     "[HKEY_CURRENT_USER\\Software\\Corvantic\\{product}\\SessionManager\\Sessions\\Z\xFCrich]\r\n"
     "\"MaxRunSeconds\"=dword:00000005\r\n",
     {30, 0},
     {u"", false},
     false,
     {{"MaxRunSeconds", kZurich, "not UTF-8 (line 5)"}}},
};

TEST(RunSettingsFromAFile, AByteThatIsNotUtf8SpoilsOnlyTheValueThatHoldsIt) {
  const std::string product = text::ToUtf8(kProductTitle);
  for (const NotUtf8Case& c : kNotUtf8Cases) {
    SCOPED_TRACE(c.what);
    std::string file =
        "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\"
        "Corvantic\\" +
        product + "\\SessionManager]\r\n" + c.lines;
    const std::string mark = "{product}";
    if (const size_t at = file.find(mark); at != std::string::npos) {
      file.replace(at, mark.size(), product);
    }
    const RunSettings settings =
        ReadRunSettings(kProductTitle, u"Z\u00fcrich",
                        [&file](const WString& key, const WString& name, uint32_t bytes) {
                          return regfile::ReadValue(file, key, name, bytes);
                        });
    EXPECT_EQ(settings.limits.maxRunSeconds, c.limits.maxRunSeconds);
    EXPECT_EQ(settings.limits.maxQuietSeconds, c.limits.maxQuietSeconds);
    EXPECT_EQ(settings.logFile.path, c.logFile.path);
    EXPECT_EQ(settings.singleInstance, c.singleInstance);
    EXPECT_FALSE(settings.hideWindow);
    std::vector<std::string> ignored;
    for (const IgnoredValue& value : settings.ignored) {
      ignored.push_back(text::ToUtf8(value.name + u" | " + value.keyPath + u" | " + value.problem));
    }
    std::vector<std::string> expected;
    for (const Ignored& value : c.ignored) {
      expected.push_back(std::string(value.name) + " | Software\\Corvantic\\" + product + "\\" +
                         value.subkey + " | " + value.problem);
    }
    EXPECT_EQ(ignored, expected);
  }
}

#ifndef _WIN32

std::string ReadFixture(const char* name) {
  std::ifstream in(std::filesystem::path(TAVRENWICK_FIXTURE_DIR) / "registry" / name,
                   std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fixtures are files as people write or export them; each is also meant for `wine reg
// import`, and says in its comments where Wine reads it differently.
TEST(SettingsFile, FixturesEndToEnd) {
  const struct {
    const char* fixture;
    bool hidden;
    WString homeDir;
  } cases[] = {
      {"hide_and_home.reg", true, u"C:\\Program Files\\Conv\\"},
      {"expand_sz_utf16.reg", false, u"%ProgramFiles%\\Conv\\"},
      {"hand_edited.reg", false, u"D:\\New\\"},
      {"hide_qword.reg", false, u""},
      {"home_dir_without_nul.reg", false, u""},
      {"home_dir_utf8_bom.reg", false, u"D:\\Kons\u00E9rven \u65E5\\"},
      {"no_header.reg", false, u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string bytes = ReadFixture(c.fixture);
    ASSERT_FALSE(bytes.empty());
    TempDir configHome;
    WriteFile(configHome.path() / "Corvantic" / "HKCU.reg", bytes);
    const ScopedEnv xdg("XDG_CONFIG_HOME", configHome.path().c_str());
    EXPECT_EQ(IsCommandLineWindowHidden(kProductTitle), c.hidden);
    EXPECT_EQ(ReadHomeDir(kProductTitle), c.homeDir);
  }
}

// A byte that is not UTF-8 in HomeDir's line keeps HomeDir from being used, and the lines after
// a failed start say which line; in a comment, or as a NUL after the last line, it keeps
// nothing from being read.
TEST(SettingsFile, AHomeDirThatIsNotUtf8IsNamed) {
  TempDir configHome;
  ASSERT_FALSE(configHome.path().empty());
  const std::filesystem::path file = configHome.path() / "Corvantic" / "HKCU.reg";
  const ScopedEnv xdg("XDG_CONFIG_HOME", configHome.path().c_str());
  const std::string head =
      "Windows Registry Editor Version 5.00\r\n\r\n; Konvertierung f\xFCr Z\xFCrich\r\n"
      "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n";
  const struct {
    const char* what;
    std::string bytes;
    WString homeDir;
    std::vector<std::string> advice;
  } cases[] = {
      {"in comments, and a NUL after the last line",
       head + "\"HomeDir\"=\"D:\\\\Conv\\\\\" ; f\xFCr Z\xFCrich\r\n" + std::string(1, '\0'),
       u"D:\\Conv\\",
       {"Converter: \"D:\\Conv\\Tavrenwick\" (HomeDir in " + file.string() + ").",
        "HomeDir should end with \"/\"."}},
      // An overlong "/": a reader that took it would find a folder.
      {"an overlong form in HomeDir",
       head + "\"HomeDir\"=\"/opt/conv\xC0\xAF\"\r\n",
       u"",
       {"Ignored HomeDir in HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common of " +
        file.string() + ": not UTF-8 (line 5)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(file, c.bytes);
    const HomeDirSetting setting = ReadHomeDirSetting(kProductTitle);
    EXPECT_EQ(setting.homeDir, c.homeDir);
    EXPECT_EQ(text::ToUtf8(setting.unreadable), "");
    std::vector<std::string> advice;
    for (const WString& line : HomeDirAdvice(setting, setting.homeDir + u"Tavrenwick")) {
      advice.push_back(text::ToUtf8(line));
    }
    EXPECT_EQ(advice, c.advice);
  }
}

TEST(SettingsFile, FoundWhereTheUserConfigurationLives) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const auto homeDirFile = [](const char* homeDir) {
    return std::string(
               "Windows Registry Editor Version 5.00\r\n\r\n"
               "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n"
               "\"HomeDir\"=\"") +
           homeDir + "\"\r\n";
  };
  WriteFile(root.path() / "xdg" / "Corvantic" / "HKCU.reg", homeDirFile("D:\\\\FromXdg\\\\"));
  WriteFile(root.path() / "home" / ".config" / "Corvantic" / "HKCU.reg",
            homeDirFile("D:\\\\FromHome\\\\"));
  std::filesystem::create_directories(root.path() / "dir-in-place" / "Corvantic" / "HKCU.reg");
  const std::string xdg = (root.path() / "xdg").string();
  const std::string home = (root.path() / "home").string();
  const std::string empty = (root.path() / "empty").string();
  const std::string dirInPlace = (root.path() / "dir-in-place").string();

  const std::string inHome = home + "/.config/Corvantic/HKCU.reg";
  const struct {
    const char* what;
    const char* xdgConfigHome;
    const char* home;
    WString expected;
    // Where the lines after a failed start say HomeDir is kept, and why it cannot be read.
    std::string where;
    std::string unreadable;
  } cases[] = {
      {"XDG_CONFIG_HOME set", xdg.c_str(), home.c_str(), u"D:\\FromXdg\\",
       xdg + "/Corvantic/HKCU.reg", ""},
      {"XDG_CONFIG_HOME unset", nullptr, home.c_str(), u"D:\\FromHome\\", inHome, ""},
      {"XDG_CONFIG_HOME empty", "", home.c_str(), u"D:\\FromHome\\", inHome, ""},
      {"XDG_CONFIG_HOME relative", "xdg", home.c_str(), u"D:\\FromHome\\", inHome, ""},
      {"no file there", empty.c_str(), home.c_str(), u"", empty + "/Corvantic/HKCU.reg",
       std::strerror(ENOENT)},
      {"a directory where the file would be", dirInPlace.c_str(), home.c_str(), u"",
       dirInPlace + "/Corvantic/HKCU.reg", std::strerror(EISDIR)},
      {"neither variable set", nullptr, nullptr, u"", "~/.config/Corvantic/HKCU.reg",
       "HOME is not set, and XDG_CONFIG_HOME is not an absolute path"},
  };
  // A relative XDG_CONFIG_HOME would find the xdg folder from here; it must not be used.
  const std::filesystem::path workingDir = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  for (const auto& c : cases) {
    const ScopedEnv xdgVariable("XDG_CONFIG_HOME", c.xdgConfigHome);
    const ScopedEnv homeVariable("HOME", c.home);
    EXPECT_EQ(ReadHomeDir(kProductTitle), c.expected) << c.what;
    const HomeDirSetting setting = ReadHomeDirSetting(kProductTitle);
    EXPECT_EQ(setting.homeDir, c.expected) << c.what;
    EXPECT_EQ(text::ToUtf8(setting.where), c.where) << c.what;
    EXPECT_EQ(text::ToUtf8(setting.unreadable), c.unreadable) << c.what;
  }
  std::filesystem::current_path(workingDir);
}

#endif

// What a failed start says about HomeDir, from what was read. The separator is the build's.
TEST(HomeDirAdvice, NamesWhatToFix) {
#ifdef _WIN32
  const WString sep = u"\\";
  const WString where = u"HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common";
#else
  const WString sep = u"/";
  const WString where = u"/home/u/.config/Corvantic/HKCU.reg";
#endif
  const WString converter = u"Tavrenwick";
  const WString unexpanded = u"HomeDir is used as stored: %...% is not expanded.";
  const struct {
    const char* what;
    HomeDirSetting setting;
    std::vector<WString> lines;
  } cases[] = {
      {"a home as it should be",
       {u"C:" + sep + u"Conv" + sep, where, u"", u""},
       {u"Converter: \"C:" + sep + u"Conv" + sep + converter + u"\" (HomeDir in " + where + u")."}},
      {"no separator at the end",
       {u"C:" + sep + u"Conv", where, u"", u""},
       {u"Converter: \"C:" + sep + u"Conv" + converter + u"\" (HomeDir in " + where + u").",
        u"HomeDir should end with \"" + sep + u"\"."}},
      {"a variable in it",
       {u"%APPDATA%" + sep, where, u"", u""},
       {u"Converter: \"%APPDATA%" + sep + converter + u"\" (HomeDir in " + where + u").",
        unexpanded}},
      {"a lone percent sign, no separator",
       {u"C:" + sep + u"100%", where, u"", u""},
       {u"Converter: \"C:" + sep + u"100%" + converter + u"\" (HomeDir in " + where + u").",
        u"HomeDir should end with \"" + sep + u"\".", unexpanded}},
      {"not set", {u"", where, u"", u""}, {u"HomeDir is not set in " + where + u"."}},
      // Natively: a value whose line holds a byte that is not UTF-8 is named as a run names it.
      {"a HomeDir that cannot be used",
       {u"", where, u"", u"Ignored HomeDir in HKEY_CURRENT_USER\\Software: not UTF-8 (line 4)."},
       {u"Ignored HomeDir in HKEY_CURRENT_USER\\Software: not UTF-8 (line 4)."}},
      // The file is what is wrong; nothing more is said about a value that could not be read.
      {"a settings file that cannot be read",
       {u"", where, u"no header line", u""},
       {u"Cannot read the settings file \"" + where + u"\": no header line."}},
  };
  for (const auto& c : cases) {
    const WString path = c.setting.homeDir + converter;
    std::vector<std::string> got;
    for (const WString& line : HomeDirAdvice(c.setting, path)) got.push_back(text::ToUtf8(line));
    std::vector<std::string> expected;
    for (const WString& line : c.lines) expected.push_back(text::ToUtf8(line));
    EXPECT_EQ(got, expected) << c.what;
  }
}

// The console window as the calls that HiddenWindow is given see it: whether the console is
// shared and the window visible, and which calls came in which order.
struct FakeWindow {
  bool shared = false;
  bool visible = true;
  std::string calls;
};
FakeWindow g_window;

const ConsoleWindowCalls kFakeWindowCalls = {
    [] {
      g_window.calls += "shared? ";
      return g_window.shared;
    },
    [] {
      g_window.calls += "hide ";
      const bool wasVisible = g_window.visible;
      g_window.visible = false;
      return wasVisible;
    },
    [] {
      g_window.calls += "show ";
      g_window.visible = true;
    },
};

// The setting as the program acts on it: the window is hidden once when the setting asks for
// it, and left alone otherwise.
TEST(HideWindowSetting, HidesTheWindowExactlyWhenTheSettingAsks) {
  LiveRegistry registry;
  for (const HideWindowCase& c : kHideWindowCases) {
    registry.Store(kHideWindowSubkey, kHideWindowName, c.stored);
    g_window = FakeWindow{};
    { const HiddenWindow window(IsCommandLineWindowHidden(kProductTitle), kFakeWindowCalls); }
    EXPECT_EQ(g_window.calls.find("hide") != std::string::npos, c.expected)
        << c.what << ": " << g_window.calls;
    EXPECT_EQ(g_window.visible, !c.expected) << c.what;
  }
}

// With the setting on, the window is hidden for the run in every case. It comes back when the
// run ends only where the console is shared with the program that started the helper, and only
// when it was visible before: a console of the helper's alone ends with it, and a window that
// someone else had hidden stays hidden.
struct WindowCase {
  const char* what;
  bool shared;
  bool visibleBefore;
  bool visibleDuring;
  bool visibleAfter;
};

const WindowCase kWindowCases[] = {
    {"shared, visible", true, true, false, true},
    {"shared, hidden already", true, false, false, false},
    {"alone, visible", false, true, false, false},
    {"alone, hidden already", false, false, false, false},
};

TEST(HideWindowSetting, ShowsASharedWindowAgainOnlyIfItWasVisible) {
  LiveRegistry registry;
  registry.Store(kHideWindowSubkey, kHideWindowName, Value(registry::kRegDword, Dword(1)));
  for (const WindowCase& c : kWindowCases) {
    g_window = FakeWindow{c.shared, c.visibleBefore, ""};
    {
      const HiddenWindow window(IsCommandLineWindowHidden(kProductTitle), kFakeWindowCalls);
      EXPECT_EQ(g_window.visible, c.visibleDuring) << c.what;
      // Whether the console is shared is asked before the hide, while the converter, which
      // shares it too, has not started yet.
      EXPECT_EQ(g_window.calls, "shared? hide ") << c.what;
    }
    EXPECT_EQ(g_window.visible, c.visibleAfter) << c.what;
    EXPECT_EQ(g_window.calls, c.visibleAfter ? "shared? hide show " : "shared? hide ") << c.what;
  }
}

}  // namespace
