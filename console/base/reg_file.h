#pragma once

// The registry editor's export format ("Windows Registry Editor Version 5.00"), read as the
// current user's part of the registry. The native build keeps HKEY_CURRENT_USER in one such file,
// and the same file can be imported into a Windows or Wine registry, so a setting is written down
// once for both builds.
//
// Every value keeps the exact type and bytes that its line gives: `hex(N):` can state any type
// with any bytes, so a text without its NUL, an odd byte count or a number of the wrong size can
// be written down as easily as a good value, and each read below reports what one registry read
// would report for it.
//
// Nothing here touches a file: the parser works on bytes already read, so it runs and is tested
// the same way on both builds.

#include <cstdint>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "base/registry_value.h"
#include "base/text.h"

namespace regfile {

struct StoredValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  // Not 0 when the value cannot be used, since the lines that make it (the line of its key
  // included) hold a byte that is not UTF-8: the number of the first such line, the header
  // being line 1. A read then reports RegistryStatus::NotUtf8 with that line.
  uint32_t notUtf8Line = 0;
};

// The keys below HKEY_CURRENT_USER that a file leaves once all its lines have been applied in
// order. Key paths and value names are held in a folded form (see FoldName), since the registry
// compares them without regard to case.
struct Hive {
  std::map<WString, std::map<WString, StoredValue>> keys;
};

// Why bytes are not an export file at all. The whole file is then set aside, since none of its
// lines can be trusted; the text of each says what the user has to change.
enum class FileProblem {
  None,
  NotUnicode,    // neither UTF-8 nor UTF-16LE with its byte order mark: the header line holds
                 // a byte that is not UTF-8 (a NUL, as UTF-16 without its mark has)
  CutUtf16,      // UTF-16LE that ends in the middle of a code unit
  NoHeaderLine,  // empty, or the first line is blank
  WrongHeader,   // the first line is something else, such as the older "REGEDIT4"
};
// The words for a problem, as they follow the file's path in a line: "no header line".
WString FileProblemText(FileProblem problem);

// Parses the bytes of a whole file: UTF-8 with or without its byte order mark, or UTF-16LE with
// its byte order mark; lines end with CRLF or LF. Gives nothing, and says why in problem when it
// is given, when the bytes are not such a file at all; a line that cannot be understood is
// passed over and the rest of the file still counts. A byte that is not UTF-8 (a NUL included)
// past the header line spoils only what holds it: the value whose line it is in, or every value
// written below a key whose name holds it, each then read as unusable; in a comment it does
// nothing.
std::optional<Hive> Parse(std::string_view fileBytes, FileProblem* problem = nullptr);

// One read of a value, as RegOpenKeyExW below HKEY_CURRENT_USER followed by RegQueryValueExW into
// a buffer of bufferBytes bytes reports it. A trailing backslash on the key path is ignored, as the
// registry ignores it. An empty value name reads the key's default value (`@=`).
registry::RegistryValue Read(const Hive& hive, const WString& keyPath, const WString& valueName,
                             uint32_t bufferBytes);

// Parse and Read in one. Bytes that are not a file read as a missing key.
registry::RegistryValue ReadValue(std::string_view fileBytes, const WString& keyPath,
                                  const WString& valueName, uint32_t bufferBytes);

// The form in which Hive holds a key path or a value name: letters in upper case, and for a key
// path empty components dropped. A key path that starts with a backslash gives nullopt, since
// the registry refuses to open it.
std::optional<WString> FoldKeyPath(const WString& keyPath);
WString FoldName(const WString& name);

}  // namespace regfile
