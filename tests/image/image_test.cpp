// The two Windows programs as they are shipped, read as files on the build machine: no Wine is
// needed, so these checks run on every host, whichever Windows build it can run.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "helper_texts.h"
#include "pe_image.h"

namespace {

struct Target {
  const char* name;   // for the case's name
  const char* build;  // the build tree below TAVRENWICK_BUILDS_DIR
  uint16_t machine;   // IMAGE_FILE_MACHINE_*
  uint16_t magic;     // PE32 or PE32+
};

void PrintTo(const Target& target, std::ostream* out) { *out << target.name; }

const Target kTargets[] = {
    {"I686", "win32", 0x014C, 0x010B},
    {"X86_64", "win64", 0x8664, 0x020B},
};

// The program in the build tree, or, for the packages, the one that TAVRENWICK_WIN32_EXE or
// TAVRENWICK_WIN64_EXE names (the stripped copy that goes into the archive).
std::string ProgramPath(const Target& target) {
  const std::string variable = std::string("TAVRENWICK_") + target.build + "_EXE";
  std::string upper;
  for (char c : variable)
    upper.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  const char* chosen = std::getenv(upper.c_str());
  if (chosen != nullptr && *chosen != '\0') return chosen;
  return std::string(TAVRENWICK_BUILDS_DIR) + "/" + target.build + "/bin/Tavrenwick_Cons.exe";
}

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

class ShippedProgram : public ::testing::TestWithParam<Target> {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(image::ReadPeImage(ProgramPath(GetParam()), m_image, error))
        << ProgramPath(GetParam()) << ": " << error << " (build the " << GetParam().build
        << " preset first; scripts/test builds both)";
  }
  image::PeImage m_image;
};

TEST_P(ShippedProgram, IsAConsoleProgramForItsMachine) {
  EXPECT_EQ(m_image.machine, GetParam().machine);
  EXPECT_EQ(m_image.magic, GetParam().magic);
  EXPECT_EQ(m_image.subsystem, 3) << "the console subsystem";
}

TEST_P(ShippedProgram, CarriesExactlyItsStringTable) {
  const std::map<uint32_t, std::u16string> expected = {
      {103, expected::kBannerTemplate},
      {104, expected::kUsageTemplate},
  };
  EXPECT_EQ(image::StringTable(m_image), expected);
}

TEST_P(ShippedProgram, CarriesTheManifestAsWritten) {
  std::ifstream file(TAVRENWICK_MANIFEST, std::ios::binary);
  ASSERT_TRUE(file.good()) << TAVRENWICK_MANIFEST;
  const std::vector<uint8_t> written((std::istreambuf_iterator<char>(file)),
                                     std::istreambuf_iterator<char>());
  int manifests = 0;
  for (const image::Resource& r : m_image.resources) {
    if (r.type != 24) continue;
    ++manifests;
    EXPECT_EQ(r.id, 1u) << "the manifest of a program has id 1";
    EXPECT_EQ(r.bytes, written);
  }
  EXPECT_EQ(manifests, 1);
}

TEST_P(ShippedProgram, ImportsNoDllBeyondTheSystems) {
  // The program is copied on its own into any folder; a runtime DLL of the compiler (libgcc,
  // libstdc++, libwinpthread) would then be missing.
  const std::vector<std::string> system = {"kernel32.dll", "msvcrt.dll", "advapi32.dll",
                                           "ntdll.dll"};
  EXPECT_FALSE(m_image.imports.empty());
  for (const std::string& dll : m_image.imports) {
    EXPECT_NE(std::find(system.begin(), system.end(), Lower(dll)), system.end())
        << dll << " is not one of the system DLLs the program may import";
  }
}

TEST_P(ShippedProgram, StartsWithoutTheWindowServiceOrCom) {
  // Every DLL the program imports is loaded before it runs, with all that DLL imports in turn:
  // under Wine the window service and COM double the time the program takes to start. The window
  // service is loaded only when the window is to be hidden, and COM not at all.
  const std::vector<std::string> deferred = {"user32.dll",  "gdi32.dll",    "ole32.dll",
                                             "combase.dll", "oleaut32.dll", "rpcrt4.dll",
                                             "shell32.dll"};
  for (const std::string& dll : m_image.imports) {
    const bool isDeferred =
        std::find(deferred.begin(), deferred.end(), Lower(dll)) != deferred.end();
    EXPECT_FALSE(isDeferred) << "the program imports " << dll;
  }
}

TEST_P(ShippedProgram, CarriesTheProjectsVersion) {
  image::VersionInfo info;
  std::string error;
  ASSERT_TRUE(image::ReadVersionInfo(m_image, info, error)) << error;
  const std::string version = std::string(TAVRENWICK_VERSION) + ".0";
  EXPECT_EQ(info.fileVersion, version);
  EXPECT_EQ(info.productVersion, version);
  EXPECT_EQ(info.strings["FileVersion"], TAVRENWICK_VERSION);
  EXPECT_EQ(info.strings["ProductVersion"], TAVRENWICK_VERSION);
  EXPECT_EQ(info.strings["CompanyName"], "Corvantic");
  EXPECT_EQ(info.strings["ProductName"], "Quellmarsh");
  EXPECT_EQ(info.strings["FileDescription"], "Tavrenwick command line helper");
  EXPECT_EQ(info.strings["OriginalFilename"], "Tavrenwick_Cons.exe");
  EXPECT_NE(info.strings["LegalCopyright"].find("Corvantic"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(, ShippedProgram, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target>& target) {
                           return std::string(target.param.name);
                         });

// The reader itself, on what is not a program: it must say so instead of reading past the end.
TEST(PeReader, RefusesFilesThatAreNotWholePrograms) {
  const std::string dir = ::testing::TempDir();
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"text", "not a program at all"},
      {"MZ only", std::string("MZ") + std::string(0x3A, '\0') + std::string("\xF0\xFF\xFF\x7F", 4)},
  };
  for (const auto& c : cases) {
    const std::string path = dir + "/pe-reader-case.bin";
    std::ofstream(path, std::ios::binary) << c.bytes;
    image::PeImage parsed;
    std::string error;
    EXPECT_FALSE(image::ReadPeImage(path, parsed, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  image::PeImage none;
  std::string error;
  EXPECT_FALSE(image::ReadPeImage(dir + "/no such file.exe", none, error));
}

}  // namespace
