/*
 * Checks the reader of registry export files by handing it whole files as byte strings and
 * comparing what one lookup of a key and a value name gives back. Small builders put a header, a
 * key line and the lines of a case together, and others make the expected result. Both results are
 * turned into text before they are compared, so a mismatch shows status, line, type and bytes at
 * once. The tests go from single value lines through line order, key lookup, name folding and
 * buffer sizes to encodings and damaged bytes. The last one, left out on Windows, reads the
 * example settings files from the source tree instead. No test changes anything another one uses,
 * so they can run in any order.
 */
#include "base/reg_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using registry::RegistryStatus;
using registry::RegistryValue;

const char kHeader[] = "Windows Registry Editor Version 5.00\r\n\r\n";
// Ends in CR LF, so whatever is appended to it starts on a line of its own.
const char kProbeKeyLine[] = "[HKEY_CURRENT_USER\\Software\\Corvantic\\Probe]\r\n";
// The same key as a caller asks for it: without the root's name, since lookups are relative to
// HKEY_CURRENT_USER, and with a backslash at the end, which a lookup accepts and ignores.
const char16_t kProbeKey[] = u"Software\\Corvantic\\Probe\\";

// Writes each UTF-16 unit with its low byte first, whatever the byte order of the machine. U+65E5
// becomes E5 65. Units are not checked or paired, so a surrogate pair simply gives four bytes.
std::vector<uint8_t> Utf16Le(const WString& text, bool withNul) {
  std::vector<uint8_t> bytes;
  for (const char16_t unit : text) {
    bytes.push_back(static_cast<uint8_t>(unit & 0xFF));
    bytes.push_back(static_cast<uint8_t>(unit >> 8));
  }
  // The terminator is one UTF-16 unit, hence two zero bytes.
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

// The data expected from a text in quotes: its units and a terminating NUL, which the file does
// not spell out. An empty text is therefore two zero bytes, not none.
std::vector<uint8_t> TextWithNul(const WString& text) { return Utf16Le(text, true); }

// Takes the data as raw bytes, so a case can expect lengths that do not fit the type, such as a
// REG_DWORD of two bytes.
RegistryValue Ok(uint32_t type, std::vector<uint8_t> data) {
  return RegistryValue{RegistryStatus::Ok, type, std::move(data)};
}
// A read that does not fit still reports the type of the value, but hands over no part of its
// data.
RegistryValue TooLarge(uint32_t type) { return RegistryValue{RegistryStatus::TooLarge, type, {}}; }
// The key is there but holds no such value. This is a different answer from kNoKey, and the tests
// tell the two apart.
const RegistryValue kMissing{RegistryStatus::ValueMissing, 0, {}};
// The key itself is not there, so the name of the value was of no account.
const RegistryValue kNoKey{RegistryStatus::KeyNotOpened, 0, {}};
// A value that is there but whose line, or key's line, holds a byte that is not UTF-8.
RegistryValue NotUtf8(uint32_t line) { return RegistryValue{RegistryStatus::NotUtf8, 0, {}, line}; }

// One read as a line of text, so that a failed comparison shows both reads whole.
std::string Describe(const RegistryValue& value) {
  // Indexed by the number of the status, so the names must stand in the order of the enumerators
  // of RegistryStatus, and a new enumerator needs its name here, or the index runs past the end.
  static const char* const kStatus[] = {"KeyNotOpened", "ValueMissing", "TooLarge", "Ok",
                                        "NotUtf8"};
  std::string out = kStatus[static_cast<int>(value.status)];
  if (value.line != 0) out += " line=" + std::to_string(value.line);
  out += " type=" + std::to_string(value.type) + " [";
  for (size_t i = 0; i < value.data.size(); ++i) {
    // Two hex digits and the terminating NUL need three of the four characters.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02x", value.data[i]);
    out += (i == 0 ? "" : " ") + std::string(hex);
  }
  return out + "]";
}

// A file whose only key is the probe key, holding the given lines.
std::string ProbeFile(const std::string& lines) {
  return kHeader + std::string(kProbeKeyLine) + lines;
}

// The default buffer is larger than the data of any case that relies on it, so TooLarge turns up
// only in the tests that pass a size of their own.
RegistryValue ReadProbe(const std::string& file, const WString& name, uint32_t bufferBytes = 1024) {
  return regfile::ReadValue(file, kProbeKey, name, bufferBytes);
}

// Each case is one value line, the name to ask for and the exact result. A dword is a number and
// is stored low byte first, so A1B2C3D4 gives D4 C3 B2 A1. The hex forms give their bytes as
// written, with the type taken from the parentheses as a hex number: hex(b) is type 11, hex(100)
// is type 0x100, and plain hex is REG_BINARY. Their length is not checked against the type.
TEST(RegFileValues, EachLineKeepsItsExactTypeAndBytes) {
  const struct {
    const char* line;
    const char16_t* name;
    RegistryValue expected;
  } cases[] = {
      {R"("HomeDir"="C:\\Program Files\\Conv\\")", u"HomeDir",
       Ok(registry::kRegSz, TextWithNul(u"C:\\Program Files\\Conv\\"))},
      {R"("Quoted"="say \"hi\"")", u"Quoted", Ok(registry::kRegSz, TextWithNul(u"say \"hi\""))},
      {R"("Empty"="")", u"Empty", Ok(registry::kRegSz, {0, 0})},
      {R"("Semicolon"="a;b" ; a comment after the value)", u"Semicolon",
       Ok(registry::kRegSz, TextWithNul(u"a;b"))},
      {"\"Accented\"=\"caf\xC3\xA9 \xE6\x97\xA5\"", u"Accented",
       Ok(registry::kRegSz, TextWithNul(u"caf\u00E9 \u65E5"))},
      {R"(@="default")", u"", Ok(registry::kRegSz, TextWithNul(u"default"))},
      {R"("Seven"=dword:00000007)", u"Seven", Ok(registry::kRegDword, {7, 0, 0, 0})},
      {R"("FewDigits"=dword:1a)", u"FewDigits", Ok(registry::kRegDword, {0x1A, 0, 0, 0})},
      {R"("Order"=dword:A1B2C3D4)", u"Order", Ok(registry::kRegDword, {0xD4, 0xC3, 0xB2, 0xA1})},
      {R"("Blanks" = dword: 00000001 ; on)", u"Blanks", Ok(registry::kRegDword, {1, 0, 0, 0})},
      {R"("Binary"=hex:de,ad,BE,ef)", u"Binary",
       Ok(registry::kRegBinary, {0xDE, 0xAD, 0xBE, 0xEF})},
      {R"("OneDigit"=hex:1,2)", u"OneDigit", Ok(registry::kRegBinary, {1, 2})},
      {R"("TrailingComma"=hex: 01, 02,)", u"TrailingComma", Ok(registry::kRegBinary, {1, 2})},
      {R"("Expand"=hex(2):25,00,50,00,25,00,00,00)", u"Expand",
       Ok(registry::kRegExpandSz, TextWithNul(u"%P%"))},
      {R"("List"=hex(7):41,00,00,00,42,00,00,00,00,00)", u"List",
       Ok(registry::kRegMultiSz, {0x41, 0, 0, 0, 0x42, 0, 0, 0, 0, 0})},
      {R"("Qword"=hex(b):01,00,00,00,00,00,00,00)", u"Qword",
       Ok(registry::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0})},
      // Texts as a program may have stored them, which no text in quotes can say.
      {R"("NoNul"=hex(1):41,00,42,00)", u"NoNul", Ok(registry::kRegSz, {0x41, 0, 0x42, 0})},
      {R"("OddCount"=hex(1):41,00,00)", u"OddCount", Ok(registry::kRegSz, {0x41, 0, 0})},
      {R"("InnerNul"=hex(1):41,00,00,00,42,00,00,00)", u"InnerNul",
       Ok(registry::kRegSz, {0x41, 0, 0, 0, 0x42, 0, 0, 0})},
      {R"("ZeroBytes"=hex(1):)", u"ZeroBytes", Ok(registry::kRegSz, {})},
      {R"("ShortDword"=hex(4):01,02)", u"ShortDword", Ok(registry::kRegDword, {1, 2})},
      {R"("DwordAsText"="1")", u"DwordAsText", Ok(registry::kRegSz, TextWithNul(u"1"))},
      {R"("OddType"=hex(100):01)", u"OddType", Ok(0x100, {1})},
      {R"("None"=hex(0):)", u"None", Ok(0, {})},
  };
  // The line goes in without a line break after it, so each case also shows that the last line of
  // a file is read when the file ends right there.
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ReadProbe(ProbeFile(c.line), c.name)), Describe(c.expected)) << c.line;
  }
}

// A line the reader cannot make sense of is passed over as if it were not there. It must neither
// store a half-read value nor make the whole file unusable.
TEST(RegFileValues, UnreadableLinesLeaveTheValueMissingAndTheRestStands) {
  const char* const lines[] = {
      R"("Bad"="no closing quote)",
      R"("Bad"="text" and more)",
      R"("Bad"="an \unknown escape")",
      R"("Bad"=text without quotes)",
      R"("Bad")",
      R"("Bad"=)",
      R"("Bad"=- and more)",
      R"("Bad"=dword:)",
      R"("Bad"=dword:123456789)",
      R"("Bad"=dword:-1)",
      R"("Bad"=dword:0000000g)",
      R"("Bad"=DWORD:00000001)",
      R"("Bad"=hex:01,zz)",
      R"("Bad"=hex:001)",
      R"("Bad"=hex:01 ,02)",
      R"("Bad"=hex:01,,02)",
      R"("Bad"=hex:,)",
      R"("Bad"=HEX:01)",
      R"("Bad"=hex(0x4):01,00,00,00)",
      R"("Bad"=hex(123456789):01)",
      R"("Bad"=hex(4)01,00,00,00)",
      R"("Bad"=hex():01)",
      "\"Bad\"=hex:01,\\\r\n\r\n",  // a continuation into a blank line
      R"("Bad=dword:00000001)",
      R"(Bad=dword:00000001)",
  };
  // The readable line behind the broken one is the second half of the check: it shows that reading
  // resumes at the next line. In the case of the continuation, the blank line ends the broken
  // value, so the good line is not swallowed as more of its bytes.
  for (const char* line : lines) {
    const std::string file = ProbeFile(std::string(line) + "\r\n\"Good\"=dword:00000001\r\n");
    // The answer is a missing value and not a missing key, since the key line above it was good.
    EXPECT_EQ(Describe(ReadProbe(file, u"Bad")), Describe(kMissing)) << line;
    EXPECT_EQ(Describe(ReadProbe(file, u"Good")), Describe(Ok(registry::kRegDword, {1, 0, 0, 0})))
        << line;
  }
}

// The file is read from top to bottom and the last readable word on a name counts. A deletion
// removes what came before it but does not bar a later line from setting the value again. A hex
// list goes on over further lines after a backslash, and a list that is never properly finished
// stores nothing, not even the bytes read so far.
TEST(RegFileValues, LinesApplyInOrder) {
  const struct {
    const char* what;
    const char* lines;
    RegistryValue expected;
  } cases[] = {
      {"a later line overrides", "\"V\"=\"first\"\r\n\"V\"=dword:00000002\r\n",
       Ok(registry::kRegDword, {2, 0, 0, 0})},
      {"names compare without case", "\"V\"=\"first\"\r\n\"v\"=\"second\"\r\n",
       Ok(registry::kRegSz, TextWithNul(u"second"))},
      {"a deletion", "\"V\"=\"first\"\r\n\"V\"=-\r\n", kMissing},
      {"a deletion in other case, blanks and a comment", "\"V\"=\"first\"\r\n\"v\" = - ; gone\r\n",
       kMissing},
      {"set again after a deletion", "\"V\"=\"first\"\r\n\"V\"=-\r\n\"V\"=\"again\"\r\n",
       Ok(registry::kRegSz, TextWithNul(u"again"))},
      {"an unreadable line keeps the earlier value", "\"V\"=\"first\"\r\n\"V\"=dword:xyz\r\n",
       Ok(registry::kRegSz, TextWithNul(u"first"))},
      {"hex continued on indented lines", "\"V\"=hex:01,02,\\\r\n  03,04,\\\r\n  05\r\n",
       Ok(registry::kRegBinary, {1, 2, 3, 4, 5})},
      {"comments around a continuation", "\"V\"=hex:01,\\ ; more below\r\n; between\r\n  02\r\n",
       Ok(registry::kRegBinary, {1, 2})},
      {"a continuation cut by the end of the file", "\"V\"=hex:01,\\", kMissing},
      {"a continuation that runs into another line", "\"V\"=hex:01,\\\r\n\"W\"=\"w\"\r\n",
       kMissing},
  };
  // The name asked for is "V" throughout, also where the deciding line in the file writes it as
  // "v".
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ReadProbe(ProbeFile(c.lines), u"V")), Describe(c.expected)) << c.what;
  }
}

// The file holds good sections between ones that must not count. Values that follow a deletion
// line or an unclosed key line belong to no key; they must not slip into the section before.
// Deleting a key takes its children along. The short root name hkcu works like the long one, while
// a key below HKEY_LOCAL_MACHINE is not found, as lookups see the current user's keys alone.
TEST(RegFileKeys, LookupsFindKeysAsTheRegistryWould) {
  const std::string file = std::string(kHeader) +
                           "\"BeforeAnyKey\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n"
                           "\"HomeDir\"=\"C:\\\\Conv\\\\\"\r\n"
                           "@=\"default\"\r\n"
                           "[hkcu\\SOFTWARE\\corvantic\\Abbreviated]\r\n"
                           "\"V\"=dword:00000001\r\n"
                           "[HKEY_LOCAL_MACHINE\\Software\\Corvantic\\Machine]\r\n"
                           "\"V\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Gone]\r\n"
                           "\"V\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Gone\\Child]\r\n"
                           "\"V\"=dword:00000001\r\n"
                           "[-HKEY_CURRENT_USER\\Software\\Corvantic\\Gone]\r\n"
                           "\"AfterDeletion\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Unclosed\r\n"
                           "\"V\"=dword:00000001\r\n"
                           "  [HKEY_CURRENT_USER\\Software\\Corvantic\\Odd]Name] ; a comment\r\n"
                           "\"V\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Slash\\]\r\n"
                           "\"V\"=dword:00000001\r\n"
                           // The root cannot be deleted: every key above outlives this line.
                           "[-HKEY_CURRENT_USER]\r\n";
  // The sections that are meant to be found through "V" all hold this same value, so the status is
  // what tells the cases apart.
  const RegistryValue one = Ok(registry::kRegDword, {1, 0, 0, 0});
  const struct {
    const char16_t* key;
    const char16_t* name;
    RegistryValue expected;
  } cases[] = {
      {u"Software\\Corvantic\\Quellmarsh\\Common\\", u"HomeDir",
       Ok(registry::kRegSz, TextWithNul(u"C:\\Conv\\"))},
      {u"software\\CORVANTIC\\quellmarsh\\common", u"HOMEDIR",
       Ok(registry::kRegSz, TextWithNul(u"C:\\Conv\\"))},
      {u"Software\\Corvantic\\Quellmarsh\\Common\\", u"",
       Ok(registry::kRegSz, TextWithNul(u"default"))},
      {u"Software\\Corvantic\\Quellmarsh\\Common\\", u"HideCommandLineWindow", kMissing},
      // A key brings its parents with it; they hold no values.
      {u"Software\\Corvantic\\Quellmarsh\\", u"HomeDir", kMissing},
      {u"Software\\Corvantic\\Quellmarsh\\SessionManager\\", u"HideCommandLineWindow", kNoKey},
      {u"Software\\Corvantic\\Abbreviated\\", u"V", one},
      {u"Software\\Corvantic\\Machine\\", u"V", kNoKey},
      {u"Software\\Corvantic\\Gone\\", u"V", kNoKey},
      {u"Software\\Corvantic\\Gone\\Child\\", u"V", kNoKey},
      {u"Software\\Corvantic\\Gone\\", u"AfterDeletion", kNoKey},
      {u"Software\\Corvantic\\Unclosed\\", u"V", kNoKey},
      {u"Software\\Corvantic\\Odd]Name\\", u"V", one},
      {u"Software\\Corvantic\\Slash", u"V", one},
      {u"Software\\\\Corvantic\\Abbreviated", u"V", one},
      {u"\\Software\\Corvantic\\Abbreviated", u"V", kNoKey},
      // HKEY_CURRENT_USER itself can always be opened; a value before the first key belongs to
      // no key at all.
      {u"", u"BeforeAnyKey", kMissing},
  };
  // Calls the reader directly, since each case brings its own key. The keys are written with and
  // without the backslash at the end, in other case and with a doubled separator, and must lead to
  // the same place; a separator at the front must not.
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(regfile::ReadValue(file, c.key, c.name, 1024)), Describe(c.expected))
        << text::ToUtf8(c.key) << " " << text::ToUtf8(c.name);
  }
}

// Folding is to upper case and must give one spelling for each name, because parsed keys and
// values are looked up by it.
TEST(RegFileKeys, NamesFoldLatinLettersOnly) {
  // Three kinds of character beyond ASCII: U+00E9 moves down by 0x20 to U+00C9, U+00FF has its
  // capital far away at U+0178, and U+00F7 is the division sign, no letter, and must stay.
  // Subtracting 0x20 throughout would turn that sign into U+00D7.
  EXPECT_EQ(regfile::FoldName(u"HomeDir \u00e9\u00ff\u00f7"), u"HOMEDIR \u00c9\u0178\u00f7");
  // The doubled separator shrinks to one and the one at the end goes.
  EXPECT_EQ(regfile::FoldKeyPath(u"a\\\\b\\"), WString(u"A\\B"));
  // A path that starts with a separator has no folded form at all, which agrees with the lookup
  // above that finds no key for such a path.
  EXPECT_EQ(regfile::FoldKeyPath(u"\\a"), std::nullopt);
}

// Data that fills the buffer exactly still fits; one byte more does not. Eight bytes go into 8 but
// not into 4, and four bytes go into 4 but not into 3.
TEST(RegFileReads, DataLargerThanTheBufferIsTooLarge) {
  const std::string file = ProbeFile(
      "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
      "\"Dword\"=dword:00000001\r\n"
      "\"Empty\"=hex(1):\r\n"
      "\"Byte\"=hex:01\r\n");
  // A size of 0 is a proper request: a value without data is read into it, one byte is too large,
  // and a name that is not there is still reported as missing.
  const struct {
    const char16_t* name;
    uint32_t bufferBytes;
    RegistryValue expected;
  } cases[] = {
      {u"Qword", 4, TooLarge(registry::kRegQword)},
      {u"Qword", 8, Ok(registry::kRegQword, {1, 0, 0, 0, 0, 0, 0, 0})},
      {u"Dword", 4, Ok(registry::kRegDword, {1, 0, 0, 0})},
      {u"Dword", 3, TooLarge(registry::kRegDword)},
      {u"Empty", 0, Ok(registry::kRegSz, {})},
      {u"Byte", 0, TooLarge(registry::kRegBinary)},
      {u"Missing", 0, kMissing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ReadProbe(file, c.name, c.bufferBytes)), Describe(c.expected))
        << text::ToUtf8(c.name) << " into " << c.bufferBytes;
  }
}

// Sizes are in bytes and the terminating NUL counts. 259 characters and the NUL are 260 units, or
// 520 bytes, and just fit; 260 characters and the NUL are 522 bytes and do not.
TEST(RegFileReads, TextsAtTheEdgeOfTheHomeDirBuffer) {
  const WString longest(259, u'd');
  const WString tooLong(260, u'd');
  const std::string file = ProbeFile("\"Longest\"=\"" + text::ToUtf8(longest) +
                                     "\"\r\n\"TooLong\"=\"" + text::ToUtf8(tooLong) + "\"\r\n");
  EXPECT_EQ(Describe(ReadProbe(file, u"Longest", 520)),
            Describe(Ok(registry::kRegSz, TextWithNul(longest))));
  // Too long a text is refused as a whole; it is not cut to the part that would fit.
  EXPECT_EQ(Describe(ReadProbe(file, u"TooLong", 520)), Describe(TooLarge(registry::kRegSz)));
}

// Leaving out the mark serves two ends: a file that lacks it, and a further piece to be appended
// to a file that has one already.
std::string Utf16File(const std::string& utf8, bool withBom) {
  const std::vector<uint8_t> bytes = Utf16Le(text::FromUtf8(utf8), false);
  // FF FE is U+FEFF with its low byte first, the order in which Utf16Le writes the text behind it.
  return (withBom ? std::string("\xFF\xFE") : std::string()) +
         std::string(bytes.begin(), bytes.end());
}

// Drops each CR wherever it stands, which is right only for texts that use it in line ends alone.
std::string WithLf(std::string file) {
  std::string out;
  for (const char c : file) {
    if (c != '\r') out += c;
  }
  return out;
}

// One file in five forms must give the same three values. The text holds characters of two, three
// and four bytes in UTF-8; the last, U+1F600, is the surrogate pair D83D DE00 in the registry's
// data. The hex value runs over two lines, so it would break if a line end of either kind were
// taken wrongly after the backslash.
TEST(RegFileEncodings, EveryEncodingReadsTheSame) {
  const std::string file = std::string(kHeader) +
                           "; exported by hand\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Probe]\r\n"
                           "\"Text\"=\"D:\\\\Kons\xC3\xA9rv \xE6\x97\xA5\xF0\x9F\x98\x80\"\r\n"
                           "\"Hex\"=hex(2):25,00,41,00,\\\r\n"
                           "  25,00,00,00\r\n"
                           "\"Number\"=dword:0000002a\r\n";
  const struct {
    const char* what;
    std::string bytes;
  } encodings[] = {
      {"UTF-8, CRLF", file},
      {"UTF-8, LF", WithLf(file)},
      {"UTF-8 with its byte order mark", "\xEF\xBB\xBF" + file},
      {"UTF-16LE with its byte order mark, CRLF", Utf16File(file, true)},
      {"UTF-16LE with its byte order mark, LF", Utf16File(WithLf(file), true)},
  };
  for (const auto& e : encodings) {
    // Names the form of the file in a failure of any of the three checks below.
    SCOPED_TRACE(e.what);
    EXPECT_EQ(Describe(ReadProbe(e.bytes, u"Text")),
              Describe(Ok(registry::kRegSz, TextWithNul(u"D:\\Kons\u00E9rv \u65E5\U0001F600"))));
    EXPECT_EQ(Describe(ReadProbe(e.bytes, u"Hex")),
              Describe(Ok(registry::kRegExpandSz, TextWithNul(u"%A%"))));
    EXPECT_EQ(Describe(ReadProbe(e.bytes, u"Number")),
              Describe(Ok(registry::kRegDword, {42, 0, 0, 0})));
  }
}

// The text is left open after its "a" so that a single unit can be added to it by hand.
TEST(RegFileEncodings, UnpairedSurrogateInUtf16PassesThrough) {
  // The registry holds UTF-16 code units, not characters; a UTF-16 file can say any of them.
  std::string file = Utf16File(ProbeFile("\"Lone\"=\"a"), true);
  // U+D800 alone has no valid UTF-8 form, so it cannot go through Utf16File and is appended as its
  // two bytes, low byte first. The length is given because the first byte is zero and would end
  // the literal. The closing part comes without a mark, which in this place would be one more unit
  // of the text.
  file += std::string("\x00\xD8", 2) + Utf16File("\"\r\n", false);
  // The units 0061, D800 and the terminating NUL: nothing is replaced or dropped.
  EXPECT_EQ(Describe(ReadProbe(file, u"Lone")),
            Describe(Ok(registry::kRegSz, {0x61, 0, 0x00, 0xD8, 0, 0})));
}

// A file that is set aside as a whole answers a read just as if the key were not there; the reason
// for it comes from Parse alone. The cases cover both, along with neighbours that look damaged but
// are still accepted.
TEST(RegFileEncodings, BytesThatAreNoExportReadAsNoKey) {
  using regfile::FileProblem;
  // Has no header, so that each case can put its own in front, or none.
  const std::string body = std::string(kProbeKeyLine) + "\"V\"=dword:00000001\r\n";
  // Two broken files are made from this good one. Changing only its mark to FE FF is enough to
  // have it refused, though the units behind stay as they were, and one extra byte at its end
  // leaves half a unit.
  const std::string goodUtf16 = Utf16File(kHeader + body, true);
  const struct {
    const char* what;
    std::string bytes;
    RegistryStatus expected;
    // Why the file is set aside, and what the user is told about it.
    FileProblem problem;
    const char16_t* problemText;
  } cases[] = {
      // Files that are exports, to show the same body reads when its header is right.
      {"the header first", kHeader + body, RegistryStatus::Ok, FileProblem::None, u""},
      {"blanks before the header", "  \t" + std::string(kHeader) + body, RegistryStatus::Ok,
       FileProblem::None, u""},
      {"UTF-8 beyond ASCII", kHeader + std::string("; Z\xC3\xBCrich \xF0\x9F\x98\x80\r\n") + body,
       RegistryStatus::Ok, FileProblem::None, u""},
      {"an empty file", "", RegistryStatus::KeyNotOpened, FileProblem::NoHeaderLine,
       u"no header line"},
      {"an empty UTF-16LE file", "\xFF\xFE", RegistryStatus::KeyNotOpened,
       FileProblem::NoHeaderLine, u"no header line"},
      {"no header", body, RegistryStatus::KeyNotOpened, FileProblem::WrongHeader,
       u"not a \"Windows Registry Editor Version 5.00\" file"},
      {"a blank line before the header", "\r\n" + std::string(kHeader) + body,
       RegistryStatus::KeyNotOpened, FileProblem::NoHeaderLine, u"no header line"},
      {"blanks alone on the first line", " \t\r\n" + std::string(kHeader) + body,
       RegistryStatus::KeyNotOpened, FileProblem::NoHeaderLine, u"no header line"},
      {"the header in other case", "windows registry editor version 5.00\r\n" + body,
       RegistryStatus::KeyNotOpened, FileProblem::WrongHeader,
       u"not a \"Windows Registry Editor Version 5.00\" file"},
      {"the header with more after it", "Windows Registry Editor Version 5.00 x\r\n" + body,
       RegistryStatus::KeyNotOpened, FileProblem::WrongHeader,
       u"not a \"Windows Registry Editor Version 5.00\" file"},
      {"the older header", "REGEDIT4\r\n" + body, RegistryStatus::KeyNotOpened,
       FileProblem::WrongHeader, u"not a \"Windows Registry Editor Version 5.00\" file"},
      {"UTF-16LE without its byte order mark", Utf16File(kHeader + body, false),
       RegistryStatus::KeyNotOpened, FileProblem::NotUnicode, u"not UTF-8 or UTF-16LE"},
      {"UTF-16BE", "\xFE\xFF" + goodUtf16.substr(2), RegistryStatus::KeyNotOpened,
       FileProblem::NotUnicode, u"not UTF-8 or UTF-16LE"},
      {"UTF-16LE cut in the middle of a unit", goodUtf16 + "\n", RegistryStatus::KeyNotOpened,
       FileProblem::CutUtf16, u"UTF-16LE cut short in the middle of a character"},
      {"binary bytes", std::string("\x00\x01\x02\xFF\x80", 5), RegistryStatus::KeyNotOpened,
       FileProblem::NotUnicode, u"not UTF-8 or UTF-16LE"},
      // A byte that is not UTF-8 in the header line sets the file aside, as it does for UTF-16
      // without its mark; anywhere else it spoils only what holds it, and these, after the
      // value read here, spoil nothing of it.
      {"Latin-1 in the header line", "Windows Registry Editor Version 5.00 \xA0\r\n\r\n" + body,
       RegistryStatus::KeyNotOpened, FileProblem::NotUnicode, u"not UTF-8 or UTF-16LE"},
      {"a NUL in the header line",
       "Windows Registry Editor" + std::string(1, '\0') + " Version 5.00\r\n\r\n" + body,
       RegistryStatus::KeyNotOpened, FileProblem::NotUnicode, u"not UTF-8 or UTF-16LE"},
      {"Latin-1 after a good header", kHeader + std::string("; f\xFCr Z\xFCrich\r\n") + body,
       RegistryStatus::Ok, FileProblem::None, u""},
      {"a sequence cut short at the end", kHeader + body + "\xE6\x97", RegistryStatus::Ok,
       FileProblem::None, u""},
      {"an overlong form", kHeader + body + "\xC0\xAF", RegistryStatus::Ok, FileProblem::None, u""},
      {"a surrogate in UTF-8", kHeader + body + "\xED\xA0\x80", RegistryStatus::Ok,
       FileProblem::None, u""},
      {"a NUL byte", kHeader + body + std::string(1, '\0'), RegistryStatus::Ok, FileProblem::None,
       u""},
  };
  // The value is the same in all the files, so its status alone shows whether the file was
  // accepted.
  for (const auto& c : cases) {
    EXPECT_EQ(ReadProbe(c.bytes, u"V").status, c.expected) << c.what;
    // Starts as a problem on purpose: for a good file the test passes only if Parse itself sets
    // None, and not if it leaves the variable alone.
    FileProblem problem = FileProblem::CutUtf16;
    const bool parsed = regfile::Parse(c.bytes, &problem).has_value();
    // A result and a problem exclude each other: there is a parsed file exactly when the problem
    // is None.
    EXPECT_EQ(parsed, c.problem == FileProblem::None) << c.what;
    // Compared as numbers, so that a failure prints them readably.
    EXPECT_EQ(static_cast<int>(problem), static_cast<int>(c.problem)) << c.what;
    EXPECT_EQ(text::ToUtf8(regfile::FileProblemText(problem)), text::ToUtf8(c.problemText))
        << c.what;
  }
}

// A byte that is not UTF-8 (a NUL too) past the header spoils only what holds it: the value
// whose line it is in, or each value written below a key whose name holds it, read as unusable
// with the number of that line. In a comment it spoils nothing. Lines: 1 the header, 2 blank,
// 3 the probe key, 4 on the lines of the case.
TEST(RegFileEncodings, AByteThatIsNotUtf8SpoilsOnlyWhatHoldsIt) {
  const RegistryValue one = Ok(registry::kRegDword, {1, 0, 0, 0});
  // Built by count, since a NUL inside a literal would end the text when it is turned into a
  // string.
  const std::string nul(1, '\0');
  const struct {
    const char* what;
    std::string lines;
    const char16_t* name;
    RegistryValue expected;
  } cases[] = {
      {"Latin-1 in a comment line", "; f\xFCr Z\xFCrich\r\n\"V\"=dword:00000001\r\n", u"V", one},
      {"Latin-1 in a comment after the value", "\"V\"=dword:00000001 ; f\xFCr Z\xFCrich\r\n", u"V",
       one},
      {"Latin-1 in a comment after a text", "\"V\"=\"a;b\" ; caf\xE9\r\n", u"V",
       Ok(registry::kRegSz, TextWithNul(u"a;b"))},
      {"a NUL after the last line", "\"V\"=dword:00000001\r\n" + nul, u"V", one},
      {"NULs filling the end", "\"V\"=dword:00000001\r\n" + std::string(64, '\0'), u"V", one},
      {"Latin-1 in a text", "\"V\"=\"caf\xE9\"\r\n", u"V", NotUtf8(4)},
      {"Latin-1 in a text, the next value unharmed",
       "\"W\"=\"caf\xE9\"\r\n\"V\"=dword:00000001\r\n", u"V", one},
      {"the line counted past the lines before it", "; one\r\n; two\r\n\"V\"=\"caf\xE9\"\r\n", u"V",
       NotUtf8(6)},
      {"Latin-1 in a value's name spoils that value alone",
       "\"V\"=dword:00000001\r\n\"V\xE9\"=dword:00000002\r\n", u"V", one},
      {"a NUL in a text", "\"V\"=\"a" + nul + "b\"\r\n", u"V", NotUtf8(4)},
      {"a stray continuation byte", "\"V\"=\"\x80\"\r\n", u"V", NotUtf8(4)},
      {"a sequence cut short", "\"V\"=\"\xE6\x97\"\r\n", u"V", NotUtf8(4)},
      // Overlong forms of "/" and a character past U+10FFFF: never a character, let alone a
      // replacement one.
      {"an overlong form of two bytes", "\"V\"=\"C:\xC0\xAF\"\r\n", u"V", NotUtf8(4)},
      {"an overlong form of three bytes", "\"V\"=\"C:\xE0\x80\xAF\"\r\n", u"V", NotUtf8(4)},
      {"an overlong form of four bytes", "\"V\"=\"C:\xF0\x80\x80\xAF\"\r\n", u"V", NotUtf8(4)},
      {"past U+10FFFF", "\"V\"=\"\xF4\x90\x80\x80\"\r\n", u"V", NotUtf8(4)},
      {"a surrogate", "\"V\"=\"\xED\xA0\x80\"\r\n", u"V", NotUtf8(4)},
      {"the last valid character", "\"V\"=\"\xF4\x8F\xBF\xBF\"\r\n", u"V",
       Ok(registry::kRegSz, TextWithNul(u"\U0010FFFF"))},
      // A line that cannot be read for the byte still names its value; the earlier line's value
      // is not kept unseen.
      {"a number spoilt by the byte", "\"V\"=dword:00000001\r\n\"V\"=dword:0000000\xB9\r\n", u"V",
       NotUtf8(5)},
      {"a later good line mends the value", "\"V\"=\"caf\xE9\"\r\n\"V\"=dword:00000001\r\n", u"V",
       one},
      {"a later spoilt line spoils it", "\"V\"=dword:00000001\r\n\"V\"=\"caf\xE9\"\r\n", u"V",
       NotUtf8(5)},
      {"a spoilt deletion", "\"V\"=dword:00000001\r\n\"V\"=-\xA0\r\n", u"V", NotUtf8(5)},
      {"a continuation line", "\"V\"=hex:01,\\\r\n  02,\\\r\n  03 \xA0\r\n", u"V", NotUtf8(6)},
      {"a comment after a continuation line", "\"V\"=hex:01,\\ ; caf\xE9\r\n  02 ; caf\xE9\r\n",
       u"V", Ok(registry::kRegBinary, {1, 2})},
      {"a comment line among continuation lines", "\"V\"=hex:01,\\\r\n; caf\xE9\r\n  02\r\n", u"V",
       Ok(registry::kRegBinary, {1, 2})},
      {"a key whose comment holds the byte",
       "[HKEY_CURRENT_USER\\Software\\Corvantic\\Probe] ; caf\xE9\r\n\"V\"=dword:00000001\r\n",
       u"V", one},
  };
  // The status NotUtf8 comes with type 0 and no data, so a spoilt value cannot pass for an empty
  // one.
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(ReadProbe(ProbeFile(c.lines), c.name)), Describe(c.expected)) << c.what;
  }
}

// The key's name as an editor that saved the file in Latin-1 meant it: its values are named as
// unusable where the key is read, and the key's line is the one to mend.
TEST(RegFileEncodings, AKeyWhoseNameHoldsAByteThatIsNotUtf8) {
  const std::string file = std::string(kHeader) +
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Z\xFCrich]\r\n"
                           "\"Good\"=dword:00000001\r\n"
                           "\"Text\"=\"caf\xE9\"\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Z\xC3\xBCrich\\Child]\r\n"
                           "\"Child\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Z\xC3\xBCrich]\r\n"
                           "\"Later\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Gone\xC3\xBC]\r\n"
                           "\"V\"=dword:00000001\r\n"
                           "[HKEY_CURRENT_USER\\Software\\Corvantic\\Gone\xC3\xBC\\Child]\r\n"
                           "\"V\"=dword:00000001\r\n"
                           // A deletion that cannot be trusted deletes nothing, and spoils all.
                           "[-HKEY_CURRENT_USER\\Software\\Corvantic\\Gone\xFC]\r\n";
  const RegistryValue one = Ok(registry::kRegDword, {1, 0, 0, 0});
  const struct {
    const char16_t* key;
    const char16_t* name;
    RegistryValue expected;
  } cases[] = {
      {u"Software\\Corvantic\\Z\u00fcrich", u"Good", NotUtf8(3)},
      // The key's line comes first, and is the one named.
      {u"Software\\Corvantic\\Z\u00fcrich", u"Text", NotUtf8(3)},
      {u"Software\\Corvantic\\Z\u00dcRICH", u"Good", NotUtf8(3)},
      {u"Software\\Corvantic\\Z\u00fcrich\\Child", u"Child", one},
      {u"Software\\Corvantic\\Z\u00fcrich", u"Later", one},
      {u"Software\\Corvantic\\Z\u00fcrich", u"Missing", kMissing},
      {u"Software\\Corvantic\\Gone\u00fc", u"V", NotUtf8(14)},
      {u"Software\\Corvantic\\Gone\u00fc\\Child", u"V", NotUtf8(14)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Describe(regfile::ReadValue(file, c.key, c.name, 1024)), Describe(c.expected))
        << text::ToUtf8(c.key) << " " << text::ToUtf8(c.name);
  }
  // With a byte order mark the lines are counted as without one.
  EXPECT_EQ(Describe(regfile::ReadValue("\xEF\xBB\xBF" + file, u"Software\\Corvantic\\Z\u00fcrich",
                                        u"Good", 1024)),
            Describe(NotUtf8(3)));
  // And with line feeds alone.
  std::string withLf;
  for (const char c : file) {
    if (c != '\r') withLf += c;
  }
  EXPECT_EQ(Describe(regfile::ReadValue(withLf, u"Software\\Corvantic\\Gone\u00fc", u"V", 1024)),
            Describe(NotUtf8(14)));
}

#ifndef _WIN32

// The example settings files of the packages set HomeDir and nothing else, so that importing
// one again to change HomeDir resets no other setting; every other setting is shown in them as
// a comment.
TEST(ShippedExampleSettings, SetHomeDirAloneAndShowEveryOtherSettingAsAComment) {
  // Goes up two levels from the fixture directory to the root of the source tree. The macro's path
  // must have no slash at its end, since parent_path would then use up one step on removing it.
  const std::filesystem::path source =
      std::filesystem::path(TAVRENWICK_FIXTURE_DIR).parent_path().parent_path();
  for (const char* file :
       {"packaging/linux/HKCU.reg", "packaging/windows/Tavrenwick_Cons-settings.reg"}) {
    std::ifstream in(source / file, std::ios::binary);
    ASSERT_TRUE(in) << file;
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Parsed without asking for the problem, so a failure here names the file but not the reason.
    const std::optional<regfile::Hive> hive = regfile::Parse(bytes);
    ASSERT_TRUE(hive.has_value()) << file;
    // Importing a key makes its parents too, without values.
    size_t valueCount = 0;
    // The keys map a folded path to the values of that key, so this sums the values over all keys,
    // and the parents add nothing.
    for (const auto& key : hive->keys) valueCount += key.second.size();
    // Together with the lookup of HomeDir below, a total of one proves that no other value is set
    // anywhere in the file.
    EXPECT_EQ(valueCount, 1u) << file;
    // The map is searched directly and not through ReadValue, so the path must be given as it is
    // stored: in upper case, without the root's name and without a backslash at the end.
    const auto common = hive->keys.find(u"SOFTWARE\\CORVANTIC\\QUELLMARSH\\COMMON");
    ASSERT_NE(common, hive->keys.end()) << file;
    // Value names are stored folded as well.
    const auto homeDir = common->second.find(u"HOMEDIR");
    ASSERT_NE(homeDir, common->second.end()) << file;
    EXPECT_EQ(homeDir->second.type, 1u) << file << ": HomeDir is a REG_SZ";
    // A setting added to the example files has to be added to this list too, or nothing here
    // notices when it is missing from one of them.
    for (const char* setting : {"HideCommandLineWindow", "MaxRunSeconds", "MaxQuietSeconds",
                                "LogFile", "SingleInstance"}) {
      // Searches the raw bytes, because comments are not among the parsed values. The match is
      // strict: the semicolon directly before the quote and the equals sign directly after it, as
      // in ;"LogFile"= with no blanks between. It also relies on the files being in a form that
      // keeps ASCII as single bytes, which UTF-16 would not.
      EXPECT_NE(bytes.find(std::string(";\"") + setting + "\"="), std::string::npos)
          << file << " shows no " << setting;
    }
  }
}

#endif

}  // namespace
