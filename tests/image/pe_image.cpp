/*
 * Decodes a PE file held whole in memory and pulls out the headers, imports, resources and version
 * data that the image tests compare. ReadPeImage comes first: it checks the headers, loads the
 * section table, then uses that table to turn the image's RVAs into file offsets for the imports
 * and the resource tree. StringTable and ReadVersionInfo never touch the file; they decode the
 * resource bytes it copied into the PeImage. File and resource data alike are read through Bytes,
 * so a bad offset ends in a false return, usually with a reason in the error string.
 */
#include "pe_image.h"

#include <fstream>
#include <iterator>

namespace image {
namespace {

constexpr uint32_t kRtString = 6;
constexpr uint32_t kRtVersion = 16;

// Little-endian reads that never go past the end of the bytes: a short read gives false.
class Bytes {
 public:
  // Only a reference is kept, so the vector must outlive this object and must not change while it
  // is read.
  explicit Bytes(const std::vector<uint8_t>& data) : m_data(data) {}
  bool U16(size_t at, uint16_t& value) const {
    // The second test catches an offset so near the top of size_t that adding 2 wraps round to a
    // small number and would pass the first.
    if (at + 2 > m_data.size() || at + 2 < at) return false;
    value = static_cast<uint16_t>(m_data[at] | (m_data[at + 1] << 8));
    return true;
  }
  bool U32(size_t at, uint32_t& value) const {
    if (at + 4 > m_data.size() || at + 4 < at) return false;
    // Each byte is widened to unsigned before the shift: a byte of 0x80 or more shifted by 24 as a
    // plain int would run into the sign bit.
    value = static_cast<uint32_t>(m_data[at]) | (static_cast<uint32_t>(m_data[at + 1]) << 8) |
            (static_cast<uint32_t>(m_data[at + 2]) << 16) |
            (static_cast<uint32_t>(m_data[at + 3]) << 24);
    return true;
  }
  size_t size() const { return m_data.size(); }
  const std::vector<uint8_t>& data() const { return m_data; }

 private:
  const std::vector<uint8_t>& m_data;
};

struct Section {
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawSize = 0;
  uint32_t rawOffset = 0;
};

// Maps an address in the loaded image to a place in the file. With a section at virtual address
// 0x1000 and raw offset 0x400, RVA 0x1010 gives 0x410. An RVA outside the sections gives false and
// leaves the offset unset.
bool RvaToOffset(const std::vector<Section>& sections, uint32_t rva, size_t& offset) {
  for (const Section& s : sections) {
    // Either size may be the larger: raw data is padded to the file alignment, while a section
    // with zero-filled memory is longer when loaded than on disk. The check below turns away the
    // part that has no bytes in the file.
    const uint32_t size = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
    if (rva >= s.virtualAddress && rva - s.virtualAddress < size) {
      if (rva - s.virtualAddress >= s.rawSize) return false;  // not in the file
      offset = static_cast<size_t>(s.rawOffset) + (rva - s.virtualAddress);
      return true;
    }
  }
  return false;
}

// True only when a terminating zero is found before the end of the bytes; a start beyond the end
// also gives false.
bool ReadCString(const Bytes& bytes, size_t at, std::string& text) {
  text.clear();
  for (size_t i = at; i < bytes.size(); ++i) {
    if (bytes.data()[i] == 0) return true;
    text.push_back(static_cast<char>(bytes.data()[i]));
  }
  return false;
}

// ASCII passes unchanged and every other UTF-16 unit becomes one '?', so a character stored as a
// surrogate pair gives two.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Walks one level of the resource tree; depth 0 is the type, 1 the id, 2 the language.
bool WalkResources(const Bytes& bytes, const std::vector<Section>& sections, size_t base,
                   uint32_t directory, int depth, Resource path, std::vector<Resource>& out,
                   std::string& error) {
  uint16_t named = 0;
  uint16_t ids = 0;
  // The depth limit also bounds the recursion: a directory that points back to itself ends here
  // with an error. The two counts sit in the last four bytes of the 16-byte directory header.
  if (depth > 2 || !bytes.U16(base + directory + 12, named) ||
      !bytes.U16(base + directory + 14, ids)) {
    error = "resource directory out of bounds";
    return false;
  }
  // Named entries come first and numbered ones follow in the same array of 8-byte entries, so one
  // named and two numbered are read at 16, 24 and 32.
  for (uint32_t i = 0; i < static_cast<uint32_t>(named) + ids; ++i) {
    const size_t entry = base + directory + 16 + 8 * static_cast<size_t>(i);
    uint32_t name = 0;
    uint32_t target = 0;
    if (!bytes.U32(entry, name) || !bytes.U32(entry + 4, target)) {
      error = "resource entry out of bounds";
      return false;
    }
    const bool isNamed = (name & 0x80000000u) != 0;
    // A copy for each entry, so that siblings share the type and id set by the levels above but
    // not each other's values.
    Resource here = path;
    if (depth == 0) here.type = name;
    if (depth == 1) here.id = name;
    if (depth == 2) here.language = name;
    // The high bit marks a subdirectory, and the other 31 bits are its offset from the start of
    // the resource tree, not from the parent directory.
    if ((target & 0x80000000u) != 0) {
      if (!WalkResources(bytes, sections, base, target & 0x7FFFFFFFu, depth + 1, here, out, error))
        return false;
      continue;
    }
    uint32_t dataRva = 0;
    uint32_t dataSize = 0;
    size_t dataOffset = 0;
    // The data entry's own position is relative to the tree, but the address inside it is an RVA
    // and has to go through the section table.
    if (!bytes.U32(base + target, dataRva) || !bytes.U32(base + target + 4, dataSize) ||
        !RvaToOffset(sections, dataRva, dataOffset) || dataOffset + dataSize > bytes.size()) {
      error = "resource data out of bounds";
      return false;
    }
    // Resources named by text instead of a number are none of ours; they are left out.
    if (isNamed || depth != 2) continue;
    here.bytes.assign(bytes.data().begin() + static_cast<std::ptrdiff_t>(dataOffset),
                      bytes.data().begin() + static_cast<std::ptrdiff_t>(dataOffset + dataSize));
    out.push_back(std::move(here));
  }
  return true;
}

// One block of a version resource: wLength, wValueLength, wType, the key, then the value and
// the child blocks, each on a 32-bit boundary.
struct VersionBlock {
  std::u16string key;
  std::vector<uint8_t> value;
  bool text = false;
  std::vector<VersionBlock> children;
};

// Rounds up to a multiple of 4: 38 gives 40, and 40 stays 40.
size_t Align4(size_t at) { return (at + 3) & ~static_cast<size_t>(3); }

// Parses the block at the given offset and, by recursion, its children, none of which may reach
// beyond its parent's end. Offsets count from the start of the resource, which is what the
// alignment is measured from.
bool ParseVersionBlock(const Bytes& bytes, size_t at, size_t end, VersionBlock& block,
                       size_t& next) {
  uint16_t length = 0;
  uint16_t valueLength = 0;
  uint16_t type = 0;
  if (!bytes.U16(at, length) || !bytes.U16(at + 2, valueLength) || !bytes.U16(at + 4, type))
    return false;
  // The minimum of 6, the three header words, also guarantees that each child moves the loop below
  // forward.
  if (length < 6 || at + length > end) return false;
  const size_t blockEnd = at + length;
  size_t p = at + 6;
  for (;;) {
    uint16_t c = 0;
    if (p + 2 > blockEnd || !bytes.U16(p, c)) return false;
    p += 2;
    if (c == 0) break;
    block.key.push_back(static_cast<char16_t>(c));
  }
  // For the root, 6 bytes of header and 32 of key (15 characters and the zero) end at 38, so the
  // value starts at 40.
  p = Align4(p);
  block.text = type == 1;
  // A text value's length counts UTF-16 units, a binary one's counts bytes.
  const size_t valueBytes = block.text ? static_cast<size_t>(valueLength) * 2 : valueLength;
  if (p + valueBytes > blockEnd) return false;
  block.value.assign(bytes.data().begin() + static_cast<std::ptrdiff_t>(p),
                     bytes.data().begin() + static_cast<std::ptrdiff_t>(p + valueBytes));
  p = Align4(p + valueBytes);
  while (p < blockEnd) {
    VersionBlock child;
    size_t after = 0;
    if (!ParseVersionBlock(bytes, p, blockEnd, child, after)) return false;
    block.children.push_back(std::move(child));
    p = Align4(after);
  }
  // The unpadded end; the caller aligns it before reading a sibling.
  next = blockEnd;
  return true;
}

std::string VersionText(uint32_t ms, uint32_t ls) {
  return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." +
         std::to_string(ls >> 16) + "." + std::to_string(ls & 0xFFFF);
}

}  // namespace

// Imports and resources are appended, so pass a fresh PeImage. After a failure it may hold
// whatever was read up to that point.
bool ReadPeImage(const std::string& path, PeImage& image, std::string& error) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = "cannot open " + path;
    return false;
  }
  const std::vector<uint8_t> data((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  const Bytes bytes(data);
  uint16_t mz = 0;
  uint32_t pe = 0;
  uint32_t signature = 0;
  // The order matters: the offset of the PE signature is itself read from the file at 0x3C, and
  // the bounds check on it rejects a value such as 0x7FFFFFF0 in a short file.
  if (!bytes.U16(0, mz) || mz != 0x5A4D || !bytes.U32(0x3C, pe) || !bytes.U32(pe, signature) ||
      signature != 0x00004550u) {
    error = "not a PE image";
    return false;
  }
  uint16_t sectionCount = 0;
  uint16_t optionalSize = 0;
  // The optional header follows the 4-byte signature and the 20-byte file header.
  const size_t optional = static_cast<size_t>(pe) + 24;
  if (!bytes.U16(pe + 4, image.machine) || !bytes.U16(pe + 6, sectionCount) ||
      !bytes.U16(pe + 20, optionalSize) || !bytes.U16(optional, image.magic) ||
      !bytes.U16(optional + 68, image.subsystem)) {
    error = "truncated headers";
    return false;
  }
  if (image.magic != 0x010B && image.magic != 0x020B) {
    error = "unknown optional header";
    return false;
  }
  // PE32+ has wider fields, so its directories start 16 bytes later. The directory count is the
  // four bytes just before them; imports are entry 1 and resources entry 2, hence at least 3.
  const size_t directories = optional + (image.magic == 0x010B ? 96 : 112);
  uint32_t directoryCount = 0;
  if (!bytes.U32(directories - 4, directoryCount) || directoryCount < 3) {
    error = "no import or resource directory";
    return false;
  }
  std::vector<Section> sections;
  for (size_t i = 0; i < sectionCount; ++i) {
    // The section table starts where the optional header's stated size ends, whatever number of
    // directories it holds.
    const size_t at = optional + optionalSize + 40 * i;
    Section s;
    if (!bytes.U32(at + 8, s.virtualSize) || !bytes.U32(at + 12, s.virtualAddress) ||
        !bytes.U32(at + 16, s.rawSize) || !bytes.U32(at + 20, s.rawOffset)) {
      error = "truncated section table";
      return false;
    }
    sections.push_back(s);
  }

  uint32_t importRva = 0;
  size_t importAt = 0;
  if (!bytes.U32(directories + 8, importRva) || !RvaToOffset(sections, importRva, importAt)) {
    error = "no import table";
    return false;
  }
  for (size_t at = importAt;; at += 20) {
    uint32_t nameRva = 0;
    uint32_t firstThunk = 0;
    if (!bytes.U32(at + 12, nameRva) || !bytes.U32(at + 16, firstThunk)) {
      error = "truncated import table";
      return false;
    }
    // The table carries no count; an empty descriptor ends it.
    if (nameRva == 0 && firstThunk == 0) break;
    size_t nameAt = 0;
    std::string name;
    if (!RvaToOffset(sections, nameRva, nameAt) || !ReadCString(bytes, nameAt, name)) {
      error = "bad import name";
      return false;
    }
    image.imports.push_back(name);
  }

  uint32_t resourceRva = 0;
  size_t resourceAt = 0;
  if (!bytes.U32(directories + 16, resourceRva) || resourceRva == 0 ||
      !RvaToOffset(sections, resourceRva, resourceAt)) {
    error = "no resources";
    return false;
  }
  return WalkResources(bytes, sections, resourceAt, 0, 0, Resource{}, image.resources, error);
}

// Where the same id occurs in several languages, the last one in the image wins.
std::map<uint32_t, std::u16string> StringTable(const PeImage& image) {
  std::map<uint32_t, std::u16string> strings;
  for (const Resource& r : image.resources) {
    if (r.type != kRtString || r.id == 0) continue;
    // A block holds 16 strings, each a length in UTF-16 units and the units; block n holds the
    // ids 16 * (n - 1) to 16 * n - 1, and an empty string is no string.
    const Bytes bytes(r.bytes);
    size_t at = 0;
    for (uint32_t i = 0; i < 16; ++i) {
      uint16_t length = 0;
      if (!bytes.U16(at, length)) break;
      at += 2;
      std::u16string text;
      for (uint16_t k = 0; k < length; ++k) {
        uint16_t c = 0;
        if (!bytes.U16(at, c)) break;
        text.push_back(static_cast<char16_t>(c));
        at += 2;
      }
      // Block 7 at index 7 gives (7 - 1) * 16 + 7 = 103. Skipping id 0 above keeps the subtraction
      // from wrapping.
      if (length > 0) strings[(r.id - 1) * 16 + i] = text;
    }
  }
  return strings;
}

bool ReadVersionInfo(const PeImage& image, VersionInfo& info, std::string& error) {
  const Resource* found = nullptr;
  for (const Resource& r : image.resources) {
    if (r.type == kRtVersion && r.id == 1) found = &r;
  }
  if (found == nullptr) {
    error = "no version resource";
    return false;
  }
  const Bytes bytes(found->bytes);
  VersionBlock root;
  size_t next = 0;
  if (!ParseVersionBlock(bytes, 0, bytes.size(), root, next) || root.key != u"VS_VERSION_INFO") {
    error = "malformed version resource";
    return false;
  }
  // The root block's value is the fixed, binary part, which opens with its own signature; the file
  // version is at 8 and the product version at 16, each as two 32-bit halves.
  const Bytes fixed(root.value);
  uint32_t signature = 0;
  uint32_t fileMs = 0;
  uint32_t fileLs = 0;
  uint32_t productMs = 0;
  uint32_t productLs = 0;
  if (!fixed.U32(0, signature) || signature != 0xFEEF04BDu || !fixed.U32(8, fileMs) ||
      !fixed.U32(12, fileLs) || !fixed.U32(16, productMs) || !fixed.U32(20, productLs)) {
    error = "no fixed file information";
    return false;
  }
  info.fileVersion = VersionText(fileMs, fileLs);
  info.productVersion = VersionText(productMs, productLs);
  // The nesting is StringFileInfo, then one table per language, then the strings. All tables go
  // into one map, so a key found in two of them keeps the later value.
  for (const VersionBlock& child : root.children) {
    if (child.key != u"StringFileInfo") continue;
    for (const VersionBlock& table : child.children) {
      for (const VersionBlock& value : table.children) {
        std::u16string text;
        const Bytes v(value.value);
        // The loop's condition already guarantees two readable bytes, so the result of U16 needs
        // no check. The text stops at its terminating zero, which the stored value may include.
        for (size_t at = 0; at + 2 <= v.size(); at += 2) {
          uint16_t c = 0;
          v.U16(at, c);
          if (c == 0) break;
          text.push_back(static_cast<char16_t>(c));
        }
        info.strings[Narrow(value.key)] = Narrow(text);
      }
    }
  }
  return true;
}

}  // namespace image
