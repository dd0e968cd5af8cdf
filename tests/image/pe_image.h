#pragma once

// A reader of the Windows programs as files, for checks on the build machine that need no Wine:
// the headers, the DLLs the program imports, and its resources.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace image {

struct Resource {
  uint32_t type = 0;
  uint32_t id = 0;
  uint32_t language = 0;
  std::vector<uint8_t> bytes;
};

struct PeImage {
  uint16_t machine = 0;              // IMAGE_FILE_MACHINE_*: 0x014C i386, 0x8664 x86-64
  uint16_t magic = 0;                // 0x010B PE32, 0x020B PE32+
  uint16_t subsystem = 0;            // 3: the console subsystem
  std::vector<std::string> imports;  // the DLL names, as the import table spells them
  std::vector<Resource> resources;   // the resources with numeric type and id
};

// Reads the file; false, with the reason, when it is not a PE image that can be read whole.
bool ReadPeImage(const std::string& path, PeImage& image, std::string& error);

// The strings of a string table, by their ids, from the RT_STRING blocks of the image.
std::map<uint32_t, std::u16string> StringTable(const PeImage& image);

// The version resource: the fixed file and product versions as "a.b.c.d", and the values of its
// StringFileInfo table by their keys. False when the resource is missing or malformed.
struct VersionInfo {
  std::string fileVersion;
  std::string productVersion;
  std::map<std::string, std::string> strings;
};
bool ReadVersionInfo(const PeImage& image, VersionInfo& info, std::string& error);

}  // namespace image
