#include "base/reg_file.h"

#include <string>
#include <utility>

namespace regfile {

namespace {

constexpr char16_t kHeader[] = u"Windows Registry Editor Version 5.00";

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t'; }

size_t SkipBlanks(const WString& line, size_t pos) {
  while (pos < line.size() && IsBlank(line[pos])) ++pos;
  return pos;
}

// True when nothing but blanks, or blanks and a comment, follow pos.
bool OnlyCommentFrom(const WString& line, size_t pos) {
  pos = SkipBlanks(line, pos);
  return pos == line.size() || line[pos] == u';';
}

int HexDigit(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

bool StartsWith(const WString& line, size_t pos, std::u16string_view prefix) {
  return line.compare(pos, prefix.size(), prefix.data(), prefix.size()) == 0;
}

// One line of the file as UTF-16 code units, and where in it the first byte that is not UTF-8
// landed. Such a byte makes unusable only what it stands in (a value, or the key whose name
// holds it); a comment that holds one is still a comment.
struct Line {
  WString text;
  size_t firstBad = WString::npos;  // the code unit that the first such byte became
};

// The length of the well-formed UTF-8 sequence at i: no stray or missing continuation byte, no
// overlong form, no surrogate and nothing past U+10FFFF. 0 when there is none, and for a NUL,
// which is no part of a text file: it is what UTF-16 without its byte order mark looks like to
// a UTF-8 reader.
size_t Utf8SequenceLength(std::string_view bytes, size_t i) {
  const auto b0 = static_cast<uint8_t>(bytes[i]);
  if (b0 == 0) return 0;
  if (b0 < 0x80) return 1;
  size_t length = 0;
  uint32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    cp = b0 & 0x0Fu;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    cp = b0 & 0x07u;
  } else {
    return 0;
  }
  if (i + length > bytes.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<uint8_t>(bytes[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  static const uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kSmallest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

// One line of a UTF-8 file. The well-formed parts go through the helper's one decoder; a byte
// that is not UTF-8 is taken as the Latin-1 character of its value, as an editor that saved the
// file in a legacy code page meant it, so that a key named in such a line is still the key the
// user wrote and its values can be named as unusable. It is never a character of the syntax
// (quotes, brackets, backslashes, semicolons are ASCII), so the line is read as it reads
// without it.
Line DecodeUtf8Line(std::string_view bytes) {
  Line line;
  std::string wellFormed;
  size_t i = 0;
  while (i < bytes.size()) {
    const size_t length = Utf8SequenceLength(bytes, i);
    if (length > 0) {
      wellFormed.append(bytes.data() + i, length);
      i += length;
      continue;
    }
    line.text += text::FromUtf8(wellFormed);
    wellFormed.clear();
    if (line.firstBad == WString::npos) line.firstBad = line.text.size();
    line.text += static_cast<char16_t>(static_cast<uint8_t>(bytes[i]));
    ++i;
  }
  line.text += text::FromUtf8(wellFormed);
  return line;
}

std::vector<Line> SplitLines(const WString& units) {
  std::vector<Line> lines;
  size_t start = 0;
  while (start <= units.size()) {
    size_t end = units.find(u'\n', start);
    if (end == WString::npos) end = units.size();
    Line line;
    line.text = units.substr(start, end - start);
    if (!line.text.empty() && line.text.back() == u'\r') line.text.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

// The file as lines of UTF-16 code units. A UTF-16 file is taken unit by unit, so even a lone
// surrogate in it reaches the value unchanged. A UTF-8 file is split into lines first (a line
// feed is never part of a longer sequence), so that a byte that is not UTF-8 spoils its own line
// and nothing more; only in the header line does it set the whole file aside, since that is
// where UTF-16 without its byte order mark, or bytes that are no text at all, show.
std::optional<std::vector<Line>> Decode(std::string_view bytes, FileProblem& problem) {
  const auto byteAt = [&bytes](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) {
    // Half a code unit at the end means the file was cut short; nothing in it can be trusted.
    if (bytes.size() % 2 != 0) {
      problem = FileProblem::CutUtf16;
      return std::nullopt;
    }
    return SplitLines(
        text::FromUtf16Le(reinterpret_cast<const uint8_t*>(bytes.data()) + 2, bytes.size() - 2));
  }
  if (bytes.size() >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) {
    bytes.remove_prefix(3);
  }
  std::vector<Line> lines;
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(DecodeUtf8Line(line));
    start = end + 1;
  }
  if (lines[0].firstBad != WString::npos) {
    problem = FileProblem::NotUnicode;
    return std::nullopt;
  }
  return lines;
}

// The line number, counted from 1 for the header, that a value made unusable by the byte at
// firstBad names when that byte comes before end; 0 when it does not.
uint32_t BadLineNumber(const Line& line, size_t index, size_t end) {
  if (line.firstBad >= end) return 0;
  // A file of more lines than the number holds still never names line 0, which means none.
  return index < UINT32_MAX ? static_cast<uint32_t>(index + 1) : UINT32_MAX;
}

// Reads a quoted text whose opening quote is at pos, undoing the two escapes that the export
// writes, \\ and \". Any other escape makes the line unreadable, as does a missing closing
// quote. On success pos stands just past the closing quote.
bool ReadQuoted(const WString& line, size_t& pos, WString& out) {
  ++pos;
  while (pos < line.size()) {
    char16_t c = line[pos++];
    if (c == u'"') return true;
    if (c == u'\\') {
      if (pos == line.size()) return false;
      c = line[pos++];
      if (c != u'\\' && c != u'"') return false;
    }
    out += c;
  }
  return false;
}

// Reads 1 to maxDigits hex digits at pos into number; more digits than that fail.
bool ReadHexNumber(const WString& line, size_t& pos, size_t maxDigits, uint32_t& number) {
  number = 0;
  size_t digits = 0;
  while (pos < line.size() && HexDigit(line[pos]) >= 0) {
    if (++digits > maxDigits) return false;
    number = (number << 4) | static_cast<uint32_t>(HexDigit(line[pos]));
    ++pos;
  }
  return digits > 0;
}

// Reads a comma-separated list of bytes, each one or two hex digits. Blanks may come before a
// byte but not between a byte and its comma, and one comma may end the list.
bool ReadByteList(const WString& list, std::vector<uint8_t>& bytes) {
  size_t pos = 0;
  while (true) {
    pos = SkipBlanks(list, pos);
    if (pos == list.size()) return true;
    uint32_t byte = 0;
    if (!ReadHexNumber(list, pos, 2, byte)) return false;
    bytes.push_back(static_cast<uint8_t>(byte));
    if (pos == list.size()) return true;
    if (list[pos] != u',') return false;
    ++pos;
  }
}

void TrimTrailingBlanks(WString& line) {
  while (!line.empty() && IsBlank(line.back())) line.pop_back();
}

bool IsCommentLine(const WString& line) {
  const size_t pos = SkipBlanks(line, 0);
  return pos < line.size() && line[pos] == u';';
}

std::vector<uint8_t> TextBytesWithNul(const WString& value) {
  return text::ToUtf16Le(value + char16_t{0});
}

// A key brings its parents into being, as creating it in the registry would.
void CreateKey(Hive& hive, const WString& path) {
  for (size_t slash = path.find(u'\\'); slash != WString::npos;
       slash = path.find(u'\\', slash + 1)) {
    hive.keys[path.substr(0, slash)];
  }
  hive.keys[path];
}

// Deleting a key takes all its subkeys with it. The root itself cannot be deleted.
void DeleteKey(Hive& hive, const WString& path) {
  if (path.empty()) return;
  const WString below = path + u'\\';
  for (auto it = hive.keys.begin(); it != hive.keys.end();) {
    if (it->first == path || it->first.compare(0, below.size(), below) == 0) {
      it = hive.keys.erase(it);
    } else {
      ++it;
    }
  }
}

// A deletion whose line holds a byte that is not UTF-8 is not trusted to delete: every value
// it would have taken, below the key too, is left unusable instead, and says which line.
void SpoilKey(Hive& hive, const WString& path, uint32_t badLine) {
  if (path.empty()) return;
  const WString below = path + u'\\';
  for (auto& [keyPath, values] : hive.keys) {
    if (keyPath != path && keyPath.compare(0, below.size(), below) != 0) continue;
    for (auto& entry : values) {
      if (entry.second.notUtf8Line == 0) entry.second = StoredValue{0, {}, badLine};
    }
  }
}

// The key that the value lines after a "[...]" line write to, and the number of that line when
// its key's name holds a byte that is not UTF-8: every value written there is then unusable.
struct CurrentKey {
  WString path;
  uint32_t badLine = 0;
};

// Applies a "[...]" line and returns the key that the following value lines write to: none
// for a deleted key, a key of another root, or a line that is not a key at all.
std::optional<CurrentKey> ApplyKeyLine(const Line& keyLine, size_t index, size_t pos, Hive& hive) {
  const WString& line = keyLine.text;
  // Key names may hold a ']' themselves, so the key ends at the first ']' that ends the line.
  size_t close = WString::npos;
  for (size_t i = pos + 1; i < line.size(); ++i) {
    if (line[i] == u']' && OnlyCommentFrom(line, i + 1)) {
      close = i;
      break;
    }
  }
  if (close == WString::npos) return std::nullopt;
  WString inner = line.substr(pos + 1, close - pos - 1);
  const bool remove = !inner.empty() && inner[0] == u'-';
  if (remove) inner.erase(0, 1);

  const size_t slash = inner.find(u'\\');
  const WString root = FoldName(inner.substr(0, slash));
  if (root != u"HKEY_CURRENT_USER" && root != u"HKCU") return std::nullopt;
  const std::optional<WString> path =
      FoldKeyPath(slash == WString::npos ? WString() : inner.substr(slash + 1));
  if (!path) return std::nullopt;
  // What follows the closing bracket is a comment, and what a comment holds spoils nothing.
  const uint32_t badLine = BadLineNumber(keyLine, index, close);
  if (remove) {
    if (badLine != 0) {
      SpoilKey(hive, *path, badLine);
    } else {
      DeleteKey(hive, *path);
    }
    return std::nullopt;
  }
  CreateKey(hive, *path);
  return CurrentKey{*path, badLine};
}

// Reads the data of a `hex:` or `hex(N):` value from pos, taking in continuation lines: a line
// that ends with a backslash goes on in the next line that is not a comment. index is left at
// the last line taken in; badLine is set to the first of the lines taken in whose part before
// its comment holds a byte that is not UTF-8, if there is one.
bool ReadHexData(const std::vector<Line>& lines, size_t& index, size_t pos,
                 std::vector<uint8_t>& bytes, uint32_t& badLine) {
  WString list;
  WString segment = lines[index].text.substr(pos);
  size_t offset = pos;  // where segment starts in its line
  while (true) {
    // A byte list holds no semicolon, so one always starts a comment here.
    const size_t semicolon = segment.find(u';');
    if (semicolon != WString::npos) segment.erase(semicolon);
    if (badLine == 0) badLine = BadLineNumber(lines[index], index, offset + segment.size());
    TrimTrailingBlanks(segment);
    if (segment.empty() || segment.back() != u'\\') {
      list += segment;
      break;
    }
    segment.pop_back();
    list += segment;
    do {
      ++index;
    } while (index < lines.size() && IsCommentLine(lines[index].text));
    // A blank line, or the end of the file, leaves the list unfinished.
    if (index == lines.size()) {
      --index;
      return false;
    }
    if (SkipBlanks(lines[index].text, 0) == lines[index].text.size()) return false;
    segment = lines[index].text;
    offset = 0;
  }
  return ReadByteList(list, bytes);
}

// Reads what follows the "=" of a value line at pos into value, or notes a deletion; index is
// left at the last line taken in. False when the data cannot be read. badLine is set to the
// value's first line that holds a byte that is not UTF-8 before its comment.
bool ReadValueData(const std::vector<Line>& lines, size_t& index, size_t pos, StoredValue& value,
                   bool& remove, uint32_t& badLine) {
  const size_t first = index;
  const WString& line = lines[index].text;
  if (pos < line.size() && line[pos] == u'-') {
    if (!OnlyCommentFrom(line, pos + 1)) return false;
    remove = true;
    badLine = BadLineNumber(lines[first], first, pos + 1);
  } else if (pos < line.size() && line[pos] == u'"') {
    WString textValue;
    if (!ReadQuoted(line, pos, textValue) || !OnlyCommentFrom(line, pos)) return false;
    value.type = registry::kRegSz;
    value.data = TextBytesWithNul(textValue);
    badLine = BadLineNumber(lines[first], first, pos);
  } else if (StartsWith(line, pos, u"dword:")) {
    pos = SkipBlanks(line, pos + 6);
    uint32_t number = 0;
    if (!ReadHexNumber(line, pos, 8, number) || !OnlyCommentFrom(line, pos)) return false;
    value.type = registry::kRegDword;
    value.data = registry::DwordBytes(number);
    badLine = BadLineNumber(lines[first], first, pos);
  } else if (StartsWith(line, pos, u"hex:")) {
    value.type = registry::kRegBinary;
    return ReadHexData(lines, index, pos + 4, value.data, badLine);
  } else if (StartsWith(line, pos, u"hex(")) {
    pos += 4;
    if (!ReadHexNumber(line, pos, 8, value.type) || !StartsWith(line, pos, u"):")) return false;
    return ReadHexData(lines, index, pos + 2, value.data, badLine);
  } else {
    return false;
  }
  return true;
}

// The first of the lines from first to last that holds a byte that is not UTF-8 anywhere,
// passing over the comment lines among continuation lines; 0 when none does.
uint32_t FirstBadLine(const std::vector<Line>& lines, size_t first, size_t last) {
  for (size_t index = first; index <= last && index < lines.size(); ++index) {
    if (index != first && IsCommentLine(lines[index].text)) continue;
    if (const uint32_t bad = BadLineNumber(lines[index], index, WString::npos); bad != 0) {
      return bad;
    }
  }
  return 0;
}

// Applies one value line (and its continuation lines, if any) to key, when there is a key. A
// line that cannot be read changes nothing. A value whose lines hold a byte that is not UTF-8
// before their comments, or one written below a key whose name holds one, is stored as
// unusable: its bytes would be a guess. So is a value whose line cannot be read and holds such
// a byte, since the byte may be what spoilt it: the value is named as unusable, instead of
// keeping an earlier line's value unseen.
void ApplyValueLine(const std::vector<Line>& lines, size_t& index, size_t pos,
                    const std::optional<CurrentKey>& key, Hive& hive) {
  const size_t first = index;
  const WString& line = lines[index].text;
  WString name;
  if (line[pos] == u'@') {
    ++pos;
  } else if (!ReadQuoted(line, pos, name)) {
    return;
  }
  pos = SkipBlanks(line, pos);
  if (pos == line.size() || line[pos] != u'=') return;
  pos = SkipBlanks(line, pos + 1);

  StoredValue value;
  bool remove = false;
  uint32_t badLine = 0;
  if (!ReadValueData(lines, index, pos, value, remove, badLine)) {
    badLine = FirstBadLine(lines, first, index);
    if (badLine == 0) return;
  }

  if (!key) return;
  auto& values = hive.keys[key->path];
  // The key's line comes first, so it is the first line to mend.
  if (key->badLine != 0) badLine = key->badLine;
  if (badLine != 0) {
    values[FoldName(name)] = StoredValue{0, {}, badLine};
  } else if (remove) {
    values.erase(FoldName(name));
  } else {
    values[FoldName(name)] = std::move(value);
  }
}

}  // namespace

WString FoldName(const WString& name) {
  // The registry upper-cases both sides before it compares names. ASCII and Latin-1 letters are
  // folded here, and a letter beyond those compares exactly: natively "Заказы" and "ЗАКАЗЫ" are
  // two keys, and so two sessions (see platform::FoldKeyName).
  WString folded = name;
  for (char16_t& c : folded) {
    if ((c >= u'a' && c <= u'z') || (c >= 0xE0 && c <= 0xFE && c != 0xF7)) {
      c = static_cast<char16_t>(c - 0x20);
    } else if (c == 0xFF) {
      c = 0x178;
    }
  }
  return folded;
}

std::optional<WString> FoldKeyPath(const WString& keyPath) {
  if (!keyPath.empty() && keyPath[0] == u'\\') return std::nullopt;
  // The registry takes "a\\b\\" and "a\\\\b" for "a\\b": an empty component names nothing.
  WString joined;
  size_t start = 0;
  while (start <= keyPath.size()) {
    size_t end = keyPath.find(u'\\', start);
    if (end == WString::npos) end = keyPath.size();
    if (end > start) {
      if (!joined.empty()) joined += u'\\';
      joined.append(keyPath, start, end - start);
    }
    start = end + 1;
  }
  return FoldName(joined);
}

WString FileProblemText(FileProblem problem) {
  switch (problem) {
    case FileProblem::None: break;
    case FileProblem::NotUnicode: return u"not UTF-8 or UTF-16LE";
    case FileProblem::CutUtf16: return u"UTF-16LE cut short in the middle of a character";
    case FileProblem::NoHeaderLine: return u"no header line";
    case FileProblem::WrongHeader: return u"not a \"" + WString(kHeader) + u"\" file";
  }
  return WString();
}

std::optional<Hive> Parse(std::string_view fileBytes, FileProblem* problem) {
  FileProblem found = FileProblem::None;
  const auto fail = [&](FileProblem what) -> std::optional<Hive> {
    if (problem != nullptr) *problem = what;
    return std::nullopt;
  };
  const std::optional<std::vector<Line>> decoded = Decode(fileBytes, found);
  if (!decoded) return fail(found);
  const std::vector<Line>& lines = *decoded;
  // The header must be the first line, word for word, as the registry editor insists.
  const WString& header = lines[0].text;
  const size_t start = SkipBlanks(header, 0);
  if (start == header.size()) return fail(FileProblem::NoHeaderLine);
  if (header.compare(start, WString::npos, kHeader) != 0) return fail(FileProblem::WrongHeader);
  if (problem != nullptr) *problem = FileProblem::None;

  Hive hive;
  // HKEY_CURRENT_USER itself is always there to be opened.
  hive.keys[WString()];
  std::optional<CurrentKey> key;
  for (size_t index = 1; index < lines.size(); ++index) {
    const WString& line = lines[index].text;
    const size_t pos = SkipBlanks(line, 0);
    if (pos == line.size() || line[pos] == u';') continue;
    if (line[pos] == u'[') {
      key = ApplyKeyLine(lines[index], index, pos, hive);
    } else if (line[pos] == u'"' || line[pos] == u'@') {
      ApplyValueLine(lines, index, pos, key, hive);
    }
    // Any other line is not understood and is passed over.
  }
  return hive;
}

registry::RegistryValue Read(const Hive& hive, const WString& keyPath, const WString& valueName,
                             uint32_t bufferBytes) {
  registry::RegistryValue result;
  const std::optional<WString> path = FoldKeyPath(keyPath);
  if (!path) return result;
  const auto key = hive.keys.find(*path);
  if (key == hive.keys.end()) return result;
  const auto value = key->second.find(FoldName(valueName));
  if (value == key->second.end()) {
    result.status = registry::RegistryStatus::ValueMissing;
    return result;
  }
  if (value->second.notUtf8Line != 0) {
    result.status = registry::RegistryStatus::NotUtf8;
    result.line = value->second.notUtf8Line;
    return result;
  }
  result.type = value->second.type;
  if (value->second.data.size() > bufferBytes) {
    result.status = registry::RegistryStatus::TooLarge;
    return result;
  }
  result.status = registry::RegistryStatus::Ok;
  result.data = value->second.data;
  return result;
}

registry::RegistryValue ReadValue(std::string_view fileBytes, const WString& keyPath,
                                  const WString& valueName, uint32_t bufferBytes) {
  const std::optional<Hive> hive = Parse(fileBytes);
  if (!hive) return registry::RegistryValue{};
  return Read(*hive, keyPath, valueName, bufferBytes);
}

}  // namespace regfile
