#include "settings/settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#endif

namespace {

using registry::RegistryStatus;
using registry::RegistryValue;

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

RegistryValue Ok(uint32_t type, std::vector<uint8_t> data) {
  return RegistryValue{RegistryStatus::Ok, type, std::move(data)};
}

const WString kLongest = u"C:\\" + WString(255, u'd') + u"\\";  // 259 characters
const WString kTooLong = kLongest + u"x";                          // 260 characters

// What each setting makes of one read, whatever the registry behind the read.

TEST(SettingsValidation, HideWindowFromOneRead) {
  const struct {
    const char* what;
    RegistryValue read;
    bool expected;
  } cases[] = {
      {"no key", RegistryValue{}, false},
      {"no value", RegistryValue{RegistryStatus::ValueMissing, 0, {}}, false},
      {"too large for the buffer", RegistryValue{RegistryStatus::TooLarge, registry::kRegQword, {}}, false},
      {"DWORD 0", Ok(registry::kRegDword, Dword(0)), false},
      {"DWORD 1", Ok(registry::kRegDword, Dword(1)), true},
      {"DWORD 7", Ok(registry::kRegDword, Dword(7)), true},
      {"DWORD with only its high byte set", Ok(registry::kRegDword, Dword(0x01000000)), true},
      {"DWORD stored as the text 1", Ok(registry::kRegSz, Utf16Le(u"1", true)), false},
      {"the same four bytes as binary", Ok(registry::kRegBinary, Dword(1)), false},
      {"the same four bytes as a QWORD's type", Ok(registry::kRegQword, Dword(1)), false},
      // A shorter value reads as the buffer the backend zeroed before the read.
      {"DWORD of two bytes, 1", Ok(registry::kRegDword, {1, 0}), true},
      {"DWORD of two bytes, 0", Ok(registry::kRegDword, {0, 0}), false},
      {"DWORD of no bytes", Ok(registry::kRegDword, {}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HideWindowFromValue(c.read), c.expected) << c.what;
  }
}

TEST(SettingsValidation, HomeDirFromOneRead) {
  const struct {
    const char* what;
    RegistryValue read;
    WString expected;
  } cases[] = {
      {"no key", RegistryValue{}, u""},
      {"no value", RegistryValue{RegistryStatus::ValueMissing, 0, {}}, u""},
      {"too large for the buffer", RegistryValue{RegistryStatus::TooLarge, registry::kRegSz, {}}, u""},
      {"a text", Ok(registry::kRegSz, Utf16Le(u"C:\\Conv\\", true)), u"C:\\Conv\\"},
      {"259 characters", Ok(registry::kRegSz, Utf16Le(kLongest, true)), kLongest},
      {"260 characters without the NUL, filling the buffer", Ok(registry::kRegSz, Utf16Le(kTooLong, false)),
       u""},
      {"REG_EXPAND_SZ, unexpanded", Ok(registry::kRegExpandSz, Utf16Le(u"%ProgramFiles%\\Conv\\", true)),
       u"%ProgramFiles%\\Conv\\"},
      {"without its NUL", Ok(registry::kRegSz, Utf16Le(u"C:\\Conv\\", false)), u""},
      {"one character without its NUL", Ok(registry::kRegSz, Utf16Le(u"C", false)), u""},
      {"a last character whose low byte is 0", Ok(registry::kRegSz, Utf16Le(u"C:\\\u0100", false)), u""},
      {"empty as zero bytes", Ok(registry::kRegSz, {}), u""},
      {"empty as a lone NUL", Ok(registry::kRegSz, {0, 0}), u""},
      {"an inner NUL", Ok(registry::kRegSz, Utf16Le(WString(u"C:\\A\0B\\", 7), true)), u"C:\\A"},
      {"an odd byte count ending in NULs", Ok(registry::kRegSz, {0x43, 0, 0, 0, 0}), u""},
      {"a list of texts", Ok(registry::kRegMultiSz, Utf16Le(WString(u"C:\\Conv\\\0", 9), true)), u""},
      {"a number", Ok(registry::kRegDword, Dword(0x5C003A43)), u""},
      {"text bytes typed as binary", Ok(registry::kRegBinary, Utf16Le(u"C:\\Conv\\", true)), u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HomeDirFromValue(c.read), c.expected) << c.what;
  }
}

// The same stored values through each build's registry: the export-format file natively, the
// real (Wine's) registry on Windows. Every value here can be stored in a real registry.

struct Stored {
  bool keyExists;
  bool valueExists;
  uint32_t type;
  std::vector<uint8_t> data;
};

const Stored kNoKey{false, false, 0, {}};
const Stored kNoValue{true, false, 0, {}};
Stored Value(uint32_t type, std::vector<uint8_t> data) { return Stored{true, true, type, std::move(data)}; }

#ifdef _WIN32

// A product title of the tests' own, so that the demo's settings in the same registry stay.
const char16_t kProductTitle[] = u"QuellmarshTest";
const wchar_t kProductKey[] = L"Software\\Corvantic\\QuellmarshTest";

class SettingsStored : public ::testing::Test {
 protected:
  void SetUp() override { RemoveProductKey(); }
  void TearDown() override { RemoveProductKey(); }

  static void RemoveProductKey() {
    const LONG status = RegDeleteTreeW(HKEY_CURRENT_USER, kProductKey);
    ASSERT_TRUE(status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND) << status;
  }

  // Leaves the product's key holding just the stored value under subkey, or less.
  void Store(const wchar_t* subkey, const wchar_t* valueName, const Stored& stored) {
    RemoveProductKey();
    if (!stored.keyExists) return;
    const std::wstring path = std::wstring(kProductKey) + L"\\" + subkey;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), /* Reserved */ 0, /* lpClass */ nullptr,
                              /* dwOptions */ 0, KEY_SET_VALUE, /* lpSecurityAttributes */ nullptr, &key,
                              /* lpdwDisposition */ nullptr),
              ERROR_SUCCESS);
    LONG status = ERROR_SUCCESS;
    if (stored.valueExists) {
      status = RegSetValueExW(key, valueName, /* Reserved */ 0, stored.type,
                              stored.data.empty() ? nullptr : stored.data.data(),
                              static_cast<DWORD>(stored.data.size()));
    }
    RegCloseKey(key);
    ASSERT_EQ(status, ERROR_SUCCESS);
  }

  void StoreHideWindow(const Stored& stored) { Store(L"SessionManager", L"HideCommandLineWindow", stored); }
  void StoreHomeDir(const Stored& stored) { Store(L"Common", L"HomeDir", stored); }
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
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrenwick-settings-XXXXXX").string();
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

class SettingsStored : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(m_configHome.path().empty()); }

  // Writes the whole of HKEY_CURRENT_USER as a file that holds just the stored value under
  // subkey, or less. Every value goes down as hex(N), the one form that says any type and bytes.
  void Store(const char* subkey, const char* valueName, const Stored& stored) {
    std::string file = "Windows Registry Editor Version 5.00\r\n\r\n";
    if (stored.keyExists) {
      file += std::string("[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\") + subkey + "]\r\n";
    }
    if (stored.valueExists) {
      char type[16];
      snprintf(type, sizeof type, "%x", stored.type);
      file += std::string("\"") + valueName + "\"=hex(" + type + "):" + HexList(stored.data) + "\r\n";
    }
    WriteFile(m_configHome.path() / "Corvantic" / "HKCU.reg", file);
  }

  void StoreHideWindow(const Stored& stored) { Store("SessionManager", "HideCommandLineWindow", stored); }
  void StoreHomeDir(const Stored& stored) { Store("Common", "HomeDir", stored); }

 private:
  TempDir m_configHome;
  ScopedEnv m_xdg{"XDG_CONFIG_HOME", m_configHome.path().c_str()};
};

#endif

TEST_F(SettingsStored, HideWindow) {
  const struct {
    const char* what;
    Stored stored;
    bool expected;
  } cases[] = {
      {"no key", kNoKey, false},
      {"no value", kNoValue, false},
      {"DWORD 0", Value(registry::kRegDword, Dword(0)), false},
      {"DWORD 1", Value(registry::kRegDword, Dword(1)), true},
      {"DWORD 7", Value(registry::kRegDword, Dword(7)), true},
      {"DWORD with only its high byte set", Value(registry::kRegDword, Dword(0x01000000)), true},
      {"DWORD stored as the text 1", Value(registry::kRegSz, Utf16Le(u"1", true)), false},
      {"binary 01 00 00 00", Value(registry::kRegBinary, Dword(1)), false},
      {"QWORD 1, too large for four bytes", Value(registry::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0}), false},
      {"DWORD of two bytes, 1", Value(registry::kRegDword, {1, 0}), true},
      {"DWORD of no bytes", Value(registry::kRegDword, {}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHideWindow(c.stored);
    if (HasFatalFailure()) return;
    EXPECT_EQ(IsCommandLineWindowHidden(kProductTitle), c.expected);
  }
}

TEST_F(SettingsStored, HomeDir) {
  const struct {
    const char* what;
    Stored stored;
    WString expected;
  } cases[] = {
      {"no key", kNoKey, u""},
      {"no value", kNoValue, u""},
      {"a text", Value(registry::kRegSz, Utf16Le(u"C:\\Program Files\\Conv\\", true)),
       u"C:\\Program Files\\Conv\\"},
      {"259 characters", Value(registry::kRegSz, Utf16Le(kLongest, true)), kLongest},
      {"260 characters", Value(registry::kRegSz, Utf16Le(kTooLong, true)), u""},
      {"260 characters without the NUL", Value(registry::kRegSz, Utf16Le(kTooLong, false)), u""},
      {"without its NUL", Value(registry::kRegSz, Utf16Le(u"C:\\Conv\\", false)), u""},
      {"empty as zero bytes", Value(registry::kRegSz, {}), u""},
      {"empty as a lone NUL", Value(registry::kRegSz, {0, 0}), u""},
      {"an inner NUL", Value(registry::kRegSz, Utf16Le(WString(u"C:\\A\0B\\", 7), true)), u"C:\\A"},
      {"REG_EXPAND_SZ, unexpanded", Value(registry::kRegExpandSz, Utf16Le(u"%ProgramFiles%\\Conv\\", true)),
       u"%ProgramFiles%\\Conv\\"},
      {"a list of texts", Value(registry::kRegMultiSz, Utf16Le(WString(u"C:\\Conv\\\0", 9), true)), u""},
      {"a number", Value(registry::kRegDword, Dword(7)), u""},
      {"an odd byte count", Value(registry::kRegSz, {0x43, 0, 0, 0, 0}), u""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreHomeDir(c.stored);
    if (HasFatalFailure()) return;
    EXPECT_EQ(ReadHomeDir(kProductTitle), c.expected);
  }
}

#ifndef _WIN32

std::string ReadFixture(const char* name) {
  std::ifstream in(std::filesystem::path(TAVRENWICK_FIXTURE_DIR) / "registry" / name, std::ios::binary);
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

TEST(SettingsFile, FoundWhereTheUserConfigurationLives) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  const auto homeDirFile = [](const char* homeDir) {
    return std::string("Windows Registry Editor Version 5.00\r\n\r\n"
                       "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n"
                       "\"HomeDir\"=\"") +
           homeDir + "\"\r\n";
  };
  WriteFile(root.path() / "xdg" / "Corvantic" / "HKCU.reg", homeDirFile("D:\\\\FromXdg\\\\"));
  WriteFile(root.path() / "home" / ".config" / "Corvantic" / "HKCU.reg", homeDirFile("D:\\\\FromHome\\\\"));
  std::filesystem::create_directories(root.path() / "dir-in-place" / "Corvantic" / "HKCU.reg");
  const std::string xdg = (root.path() / "xdg").string();
  const std::string home = (root.path() / "home").string();
  const std::string empty = (root.path() / "empty").string();
  const std::string dirInPlace = (root.path() / "dir-in-place").string();

  const struct {
    const char* what;
    const char* xdgConfigHome;
    const char* home;
    WString expected;
  } cases[] = {
      {"XDG_CONFIG_HOME set", xdg.c_str(), home.c_str(), u"D:\\FromXdg\\"},
      {"XDG_CONFIG_HOME unset", nullptr, home.c_str(), u"D:\\FromHome\\"},
      {"XDG_CONFIG_HOME empty", "", home.c_str(), u"D:\\FromHome\\"},
      {"XDG_CONFIG_HOME relative", "xdg", home.c_str(), u"D:\\FromHome\\"},
      {"no file there", empty.c_str(), home.c_str(), u""},
      {"a directory where the file would be", dirInPlace.c_str(), home.c_str(), u""},
      {"neither variable set", nullptr, nullptr, u""},
  };
  // A relative XDG_CONFIG_HOME would find the xdg folder from here; it must not be used.
  const std::filesystem::path workingDir = std::filesystem::current_path();
  std::filesystem::current_path(root.path());
  for (const auto& c : cases) {
    const ScopedEnv xdgVariable("XDG_CONFIG_HOME", c.xdgConfigHome);
    const ScopedEnv homeVariable("HOME", c.home);
    EXPECT_EQ(ReadHomeDir(kProductTitle), c.expected) << c.what;
  }
  std::filesystem::current_path(workingDir);
}

#endif

}  // namespace
