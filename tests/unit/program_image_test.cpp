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
