// The Windows program as it is shipped, as Windows itself loads it: a console program for the
// build's machine that carries its own string table and manifest. The build machine reads the
// same files without Windows as well (tests/image).

#ifdef _WIN32

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "helper_texts.h"
#include "platform/module.h"

namespace {

std::string HelperPath() {
  std::string path = std::string("Z:") + TAVRENWICK_BIN_DIR + "/Tavrenwick_Cons.exe";
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return path;
}

std::wstring Widened(const std::string& path) { return std::wstring(path.begin(), path.end()); }

uint32_t Read32(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint32_t>(bytes[at] | (bytes[at + 1] << 8) | (bytes[at + 2] << 16) |
                               (static_cast<uint32_t>(bytes[at + 3]) << 24));
}
uint16_t Read16(const std::vector<uint8_t>& bytes, size_t at) {
  return static_cast<uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

#ifdef _WIN64
constexpr uint16_t kMachine = 0x8664;  // x86-64
constexpr uint16_t kMagic = 0x020B;    // PE32+
#else
constexpr uint16_t kMachine = 0x014C;  // i386
constexpr uint16_t kMagic = 0x010B;    // PE32
#endif

TEST(ProgramImage, IsAConsoleProgramForTheBuildsMachine) {
  std::ifstream file(HelperPath(), std::ios::binary);
  ASSERT_TRUE(file.good());
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 0x200u);
  ASSERT_EQ(Read16(bytes, 0), 0x5A4D);  // "MZ"
  const size_t pe = Read32(bytes, 0x3C);
  ASSERT_EQ(Read32(bytes, pe), 0x00004550u);  // "PE\0\0"
  EXPECT_EQ(Read16(bytes, pe + 4), kMachine);
  const size_t optional = pe + 24;
  EXPECT_EQ(Read16(bytes, optional), kMagic);
  EXPECT_EQ(Read16(bytes, optional + 68), IMAGE_SUBSYSTEM_WINDOWS_CUI) << "console subsystem";
}

class HelperImage : public ::testing::Test {
 protected:
  void SetUp() override {
    m_module = ::LoadLibraryExW(Widened(HelperPath()).c_str(), nullptr,
                                LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(m_module, nullptr);
  }
  void TearDown() override {
    if (m_module != nullptr) ::FreeLibrary(m_module);
  }
  HMODULE m_module = nullptr;
};

TEST_F(HelperImage, CarriesTheStringTable) {
  const struct {
    unsigned id;
    std::u16string text;
  } strings[] = {
      {103, expected::kBannerTemplate},
      {104, expected::kUsageTemplate},
  };
  for (const auto& s : strings) {
    const wchar_t* resource = nullptr;
    const int length = ::LoadStringW(m_module, s.id, reinterpret_cast<LPWSTR>(&resource), 0);
    ASSERT_GT(length, 0) << s.id;
    EXPECT_EQ(std::wstring(resource, static_cast<size_t>(length)),
              std::wstring(s.text.begin(), s.text.end()))
        << s.id;
  }
}

// The ids that the reader must answer as LoadStringW answers them: the two strings, empty slots
// of their block, ids of blocks that are not there, and ids whose low 16 bits name a string,
// which LoadStringW takes alone.
const unsigned kStringIds[] = {0,   1,   15,  16,   96,    102,   103,     104,
                               105, 111, 112, 4095, 65535, 65536, 0x10067, 0xFFFF0068u};

// The helper reads its string table without user32; what it reads must be what LoadStringW
// reads, string for string and absence for absence.
void ExpectStringsAsLoadStringW(HMODULE module) {
  for (unsigned id : kStringIds) {
    const wchar_t* resource = nullptr;
    const int length = ::LoadStringW(module, id, reinterpret_cast<LPWSTR>(&resource), 0);
    WString text = u"untouched";
    const bool found = platform::LoadStringResource(module, id, text);
    EXPECT_EQ(found, length > 0) << id;
    if (found && length > 0) {
      EXPECT_EQ(text,
                WString(reinterpret_cast<const char16_t*>(resource), static_cast<size_t>(length)))
          << id;
    } else {
      EXPECT_EQ(text, u"untouched") << id;
    }
  }
}

TEST_F(HelperImage, StringsReadWithoutUser32AsLoadStringWReadsThem) {
  ExpectStringsAsLoadStringW(m_module);
  WString banner;
  ASSERT_TRUE(platform::LoadStringResource(m_module, 103, banner));
  EXPECT_EQ(banner, expected::kBannerTemplate);
  WString usage;
  ASSERT_TRUE(platform::LoadStringResource(m_module, 104, usage));
  EXPECT_EQ(usage, expected::kUsageTemplate);
}

// The tests' own program carries the same table, loaded as a program rather than as data, the
// way the helper finds its own.
TEST(StringResource, OwnModuleReadAsLoadStringWReadsIt) {
  ExpectStringsAsLoadStringW(static_cast<HMODULE>(platform::GetOwnModule()));
}

// A damaged block of the tests' own (damaged_strings.rc): the reader stops at the block's end.
TEST(StringResource, CountsArePutToTheBlocksSize) {
  const platform::ModuleHandle own = platform::GetOwnModule();
  WString text;
  ASSERT_TRUE(platform::LoadStringResource(own, 128, text));
  EXPECT_EQ(text, u"abc");
  const struct {
    unsigned id;
    const char* what;
  } absent[] = {
      {129, "an empty slot"},
      {130, "a count of 100 with one unit left in the block"},
      {131, "a slot past the block's end"},
      {143, "the block's last slot"},
  };
  for (const auto& a : absent) {
    WString none = u"untouched";
    EXPECT_FALSE(platform::LoadStringResource(own, a.id, none)) << a.what;
    EXPECT_EQ(none, u"untouched") << a.what;
  }
}

TEST_F(HelperImage, CarriesItsManifest) {
  HRSRC found = ::FindResourceW(m_module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = ::LoadResource(m_module, found);
  ASSERT_NE(loaded, nullptr);
  const std::string manifest(static_cast<const char*>(::LockResource(loaded)),
                             ::SizeofResource(m_module, found));
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find(">true</dpiAware>"), std::string::npos) << manifest;
}

}  // namespace

#endif
