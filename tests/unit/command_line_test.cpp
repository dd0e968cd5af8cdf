/*
 * Checks that the command line built for the converter survives being split back into words. One
 * test compares the built line character for character, another pins how the home directory joins
 * the base name, and a third sends awkward session names through BuildCommandLine and a splitter
 * and expects them back unchanged. The last two take quoting and splitting separately, so a failed
 * round trip can be traced to one side. The tests share only the two pipe name constants and can
 * run in any order.
 */
#include "base/command_line.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/process.h"
#include "session/converter_session.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

namespace {

// The converter's arguments as its own start would split the line. On Windows that is the
// system's splitter, which knows nothing of the helper's code, so the helper's quoting is held to
// the rules the converter really uses. Natively the converter's start splits with the helper's
// own Split, whose rules SplitCases pins down case by case.
std::vector<WString> ConvertersArguments(const WString& line) {
#ifdef _WIN32
  int count = 0;
  LPWSTR* words = ::CommandLineToArgvW(reinterpret_cast<const wchar_t*>(line.c_str()), &count);
  EXPECT_NE(words, nullptr) << "CommandLineToArgvW failed: " << ::GetLastError();
  std::vector<WString> args;
  // EXPECT_NE records a failure but does not return, so this check keeps the loop and its indexing
  // off a null array. The empty result then fails the caller's count of four.
  if (words == nullptr) return args;
  // Each word is copied into its own string here, since the array and its text are released
  // together just below. The cast relies on wchar_t being 16 bits wide on Windows.
  for (int i = 0; i < count; ++i) args.emplace_back(reinterpret_cast<const char16_t*>(words[i]));
  ::LocalFree(words);
  return args;
#else
  return command_line::Split(line);
#endif
}

const char16_t kCommandPipe[] = u"\\\\.\\pipe\\{A17C3E52-90D4-4B6E-8F21-5C0D7E9B3A46}_Command";
const char16_t kStatusPipe[] = u"\\\\.\\pipe\\{A17C3E52-90D4-4B6E-8F21-5C0D7E9B3A46}_Status";

TEST(CommandLine, WorkedExampleCharacterForCharacter) {
  const WString line = CConverterSession::BuildCommandLine(
      u"D:\\Tools\\Converter\\", u"Tavrenwick", u"Nightly Orders", kCommandPipe, kStatusPipe);
  const WString expected =
      u"\"D:\\Tools\\Converter\\Tavrenwick" + WString(platform::kExecutableSuffix) +
      u"\" /Session:\"Nightly Orders\" "
      u"/Pipe_Command:\"\\\\.\\pipe\\{A17C3E52-90D4-4B6E-8F21-5C0D7E9B3A46}_Command\" "
      u"/Pipe_Status:\"\\\\.\\pipe\\{A17C3E52-90D4-4B6E-8F21-5C0D7E9B3A46}_Status\"";
  EXPECT_EQ(line, expected);
}

TEST(CommandLine, HomeDirectoryIsRunTogetherWithTheBaseName) {
  const WString empty =
      CConverterSession::BuildCommandLine(u"", u"Tavrenwick", u"S", kCommandPipe, kStatusPipe);
  const WString bare = u"\"Tavrenwick" + WString(platform::kExecutableSuffix) + u"\" /Session:";
  EXPECT_EQ(empty.substr(0, bare.size()), bare);
  const WString noSlash = CConverterSession::BuildCommandLine(u"D:\\Tools", u"Tavrenwick", u"S",
                                                              kCommandPipe, kStatusPipe);
  // The 19 characters are the opening quote, 8 for D:\Tools and 10 for Tavrenwick; no separator is
  // put between them.
  EXPECT_EQ(noSlash.substr(0, 19), u"\"D:\\ToolsTavrenwick");
}

TEST(CommandLine, ArgumentsAsTheConverterSplitsThem) {
  const WString names[] = {
      u"Nightly Orders",
      u"a\"b",
      u"trailing\\",
      u"two\\\\",
      u"\\\"",
      u"\"",
      u"a b\tc",
      u" leading blank",
      u"back\\slash in\\side",
      u"\\\\\"x\\\\\"",
      u"ends with quote\"",
      u"/Pipe_Status:\"x\" /Session:y",
      u"\u65e5\u672c \u00e9",
  };
  for (const WString& name : names) {
    const WString line = CConverterSession::BuildCommandLine(
        u"C:\\Program Files\\Conv\\", u"Tavrenwick", name, kCommandPipe, kStatusPipe);
    const std::vector<WString> args = ConvertersArguments(line);
    // ASSERT rather than EXPECT, because the lines below index up to args[3]. The count also shows
    // that a name containing blanks or text like further switches stayed within one argument.
    ASSERT_EQ(args.size(), 4u) << text::ToUtf8(line);
    EXPECT_EQ(args[0],
              u"C:\\Program Files\\Conv\\Tavrenwick" + WString(platform::kExecutableSuffix));
    EXPECT_EQ(args[1], u"/Session:" + name) << text::ToUtf8(line);
    EXPECT_EQ(args[2], WString(u"/Pipe_Command:") + kCommandPipe);
    EXPECT_EQ(args[3], WString(u"/Pipe_Status:") + kStatusPipe);
  }
}

TEST(CommandLine, QuotingLeavesPlainNamesAsTheyWere) {
  EXPECT_EQ(command_line::QuoteArgument(u"Nightly Orders"), u"\"Nightly Orders\"");
  EXPECT_EQ(command_line::QuoteArgument(u"a\\b"), u"\"a\\b\"");
  EXPECT_EQ(command_line::QuoteArgument(u"a\"b"), u"\"a\\\"b\"");
  EXPECT_EQ(command_line::QuoteArgument(u"a\\"), u"\"a\\\\\"");
  // The backslash before the quote is doubled and the quote gets one of its own, giving three in a
  // row. A backslash followed by an ordinary character stays single, as in a\b above.
  EXPECT_EQ(command_line::QuoteArgument(u"a\\\"b"), u"\"a\\\\\\\"b\"");
}

TEST(CommandLine, SplitCases) {
  const struct {
    const char16_t* line;
    std::vector<WString> expected;
  } cases[] = {
      {u"prog a b", {u"prog", u"a", u"b"}},
      {u"\"C:\\Program Files\\p.exe\" x", {u"C:\\Program Files\\p.exe", u"x"}},
      {u"C:\\dir\\p.exe  \t x", {u"C:\\dir\\p.exe", u"x"}},
      {u"p \"a b\"c d", {u"p", u"a bc", u"d"}},
      {u"p a\\\\b", {u"p", u"a\\\\b"}},
      {u"p a\\\\\"b c\"", {u"p", u"a\\b c"}},
      {u"p a\\\"b", {u"p", u"a\"b"}},
      {u"p \"\"", {u"p", u""}},
      {u"p \"a\"\"b\"", {u"p", u"a\"b"}},
      {u"p \"unterminated", {u"p", u"unterminated"}},
      {u"p ", {u"p"}},
      {u"", {u""}},
  };
  for (const auto& c : cases) {
    // Backslashes halve only before a quote: a\\b keeps both, while a\\"b c" gives a\b c, its
    // quote still opening a quoted stretch. An empty line yields one empty word, but a trailing
    // blank adds none.
    EXPECT_EQ(command_line::Split(c.line), c.expected) << text::ToUtf8(c.line);
  }
}

}  // namespace
