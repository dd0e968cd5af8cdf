/*
 * Pins down how the text exchanged over the two pipes is taken apart and put together: tag values,
 * progress numbers, pipe paths, the stop command's bytes and the length of a received message. The
 * parsing cases are tables of inputs with expected results, and each failure prints the input or
 * byte count that identifies its row. The message cases build raw bytes with a helper and hand
 * them to the decoder with a count, as a receive buffer would be. The tests share no state, so
 * they can run in any order.
 */
#include "session/protocol.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using protocol::ExtractTagValue;

struct TagCase {
  const char16_t* message;
  const char16_t* open;
  const char16_t* close;
  const char16_t* expected;
};

TEST(ExtractTagValue, Cases) {
  // A closing tag that comes before the opening one gives an empty value even when a complete pair
  // follows. With two pairs the first wins, and tags match by case.
  const TagCase cases[] = {
      {u"<OPERATION>Copying</OPERATION>", u"<OPERATION>", u"</OPERATION>", u"Copying"},
      {u"<OPERATION></OPERATION>", u"<OPERATION>", u"</OPERATION>", u""},
      {u"<OPERATION>Copying", u"<OPERATION>", u"</OPERATION>", u""},
      {u"Copying</OPERATION>", u"<OPERATION>", u"</OPERATION>", u""},
      {u"</OPERATION><OPERATION>Copying</OPERATION>", u"<OPERATION>", u"</OPERATION>", u""},
      {u"<OPERATION>a</OPERATION><OPERATION>b</OPERATION>", u"<OPERATION>", u"</OPERATION>", u"a"},
      {u"<operation>x</operation>", u"<OPERATION>", u"</OPERATION>", u""},
      {u"<OPERATION>a<ERROR>b</ERROR></OPERATION>", u"<OPERATION>", u"</OPERATION>",
       u"a<ERROR>b</ERROR>"},
      {u"<OPERATION>a<ERROR>b</ERROR></OPERATION>", u"<ERROR>", u"</ERROR>", u"b"},
      {u"junk <ERROR> spaced\r\nout </ERROR> junk", u"<ERROR>", u"</ERROR>", u" spaced\r\nout "},
      {u"<PROGRESS>57</PROGRESS><OPERATION>Copying rows</OPERATION>", u"<PROGRESS>", u"</PROGRESS>",
       u"57"},
      {u"", u"<ERROR>", u"</ERROR>", u""},
      // The closing tag overlaps the end of the opening one.
      {u"<A>", u"<A>", u">", u""},
  };
  for (const TagCase& c : cases) {
    EXPECT_EQ(ExtractTagValue(c.message, c.open, c.close), WString(c.expected))
        << text::ToUtf8(c.message) << " / " << text::ToUtf8(c.open);
  }
}

TEST(StatusMessage, KindsComeInTheirOwnOrderWhateverTheirOrderInTheMessage) {
  // The message puts progress first and the operation last, so a parser that relied on position
  // would fill the wrong fields.
  const auto report = protocol::ParseStatusMessage(
      u"<PROGRESS>57</PROGRESS><ERROR>Table missing</ERROR><OPERATION>Copying rows</OPERATION>");
  EXPECT_EQ(report.operation, u"Copying rows");
  EXPECT_EQ(report.error, u"Table missing");
  EXPECT_TRUE(report.hasProgress);
  EXPECT_EQ(report.progress, 57);

  const auto nothing = protocol::ParseStatusMessage(u"no tags at all");
  EXPECT_TRUE(nothing.operation.empty());
  EXPECT_TRUE(nothing.error.empty());
  EXPECT_FALSE(nothing.hasProgress);

  // The flag, not the number, tells a missing progress tag from a value that reads as 0.
  const auto noDigits = protocol::ParseStatusMessage(u"<PROGRESS>abc</PROGRESS>");
  EXPECT_TRUE(noDigits.hasProgress) << "a value without digits still shows, as 0%";
  EXPECT_EQ(noDigits.progress, 0);
}

TEST(ProgressNumber, Cases) {
  // Leading whitespace is skipped, one sign is accepted and digits are read up to the first other
  // character, so "42.5" gives 42 and "+-3" gives 0. Values outside the 32-bit range stick at its
  // nearer end: 2147483648 gives INT32_MAX.
  const struct {
    const char16_t* value;
    int32_t expected;
  } cases[] = {
      {u"42", 42},
      {u" 42", 42},
      {u"\t\r\n 7", 7},
      {u"42.5", 42},
      {u"-5", -5},
      {u"+8", 8},
      {u"abc", 0},
      {u"", 0},
      {u"-", 0},
      {u"+-3", 0},
      {u"- 3", 0},
      {u"007", 7},
      {u"12abc", 12},
      {u"2147483647", INT32_MAX},
      {u"2147483648", INT32_MAX},
      {u"99999999999999999999999", INT32_MAX},
      {u"-2147483648", INT32_MIN},
      {u"-2147483649", INT32_MIN},
      {u"-99999999999999999999999", INT32_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::ProgressNumber(c.value), c.expected) << text::ToUtf8(c.value);
  }
}

TEST(PipePaths, FromAnIdentifierAndNoneWithoutOne) {
  const WString prefix = u"\\\\.\\pipe\\";
  const WString id = u"{A17C3E52-90D4-4B6E-8F21-5C0D7E9B3A46}";
  const WString command = protocol::CommandPipePath(prefix, id);
  const WString status = protocol::StatusPipePath(prefix, id);
  EXPECT_EQ(command, u"\\\\.\\pipe\\{A17C3E52-90D4-4B6E-8F21-5C0D7E9B3A46}_Command");
  EXPECT_EQ(status, u"\\\\.\\pipe\\{A17C3E52-90D4-4B6E-8F21-5C0D7E9B3A46}_Status");
  // The prefix has 9 characters, the braced identifier 38 and "_Command" 8, which makes 55;
  // "_Status" is one shorter.
  EXPECT_EQ(command.size(), 55u);
  EXPECT_EQ(status.size(), 54u);
  // A fixed name could be made first by anyone: without an identifier there is no name.
  EXPECT_EQ(protocol::CommandPipePath(prefix, u""), u"");
  EXPECT_EQ(protocol::StatusPipePath(prefix, u""), u"");
}

TEST(StopCommand, IsFourteenBytes) {
  // Six characters and a NUL, two bytes each with the low byte first: 7 * 2 = 14.
  const std::vector<uint8_t> expected = {0x3C, 0x00, 0x53, 0x00, 0x54, 0x00, 0x4F,
                                         0x00, 0x50, 0x00, 0x3E, 0x00, 0x00, 0x00};
  EXPECT_EQ(protocol::StopCommandBytes(), expected);
}

// Splits each unit by arithmetic, low byte first, so the result does not depend on the byte order
// of the machine running the test.
std::vector<uint8_t> Utf16Bytes(const WString& text, bool withNul) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  if (withNul) bytes.insert(bytes.end(), {0, 0});
  return bytes;
}

TEST(MessageText, EndsWithinTheBytesDeliveredForTheMessage) {
  // One receive buffer serves every message: a short message without its NUL must not pick up
  // what a longer earlier one left behind.
  std::vector<uint8_t> buffer(4096, 0);
  const auto longer = Utf16Bytes(u"<OPERATION>Copying a very long table name</OPERATION>", true);
  std::copy(longer.begin(), longer.end(), buffer.begin());
  const auto shorter = Utf16Bytes(u"<OPERATION>ab", false);
  // Overwrites only the first 26 bytes (13 characters), so "Co" becomes "ab" and the rest of the
  // longer message stays behind it. Reading with the longer count therefore gives "abpying...",
  // which shows that the count alone sets the limit.
  std::copy(shorter.begin(), shorter.end(), buffer.begin());

  const struct {
    size_t count;
    const char16_t* expected;
  } cases[] = {
      {shorter.size(), u"<OPERATION>ab"},
      {shorter.size() + 1, u"<OPERATION>ab"},  // an odd last byte is no character
      {longer.size(), u"<OPERATION>abpying a very long table name</OPERATION>"},
      {0, u""},
      {1, u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocol::MessageText(buffer.data(), c.count), WString(c.expected)) << c.count;
  }
}

TEST(MessageText, StopsAtTheFirstNul) {
  // The explicit length of 5 keeps the NUL inside the string; built from the literal alone it
  // would end at "ab".
  const auto bytes = Utf16Bytes(WString(u"ab\0cd", 5), true);
  EXPECT_EQ(protocol::MessageText(bytes.data(), bytes.size()), u"ab");
}

TEST(MessageText, TakesAMessageOfTwoThousandAndFortySevenCharactersWhole) {
  // The two tags take 11 + 12 = 23 characters, leaving 2024 for the filler. With its NUL the
  // message is 2048 units, or 4096 bytes.
  const WString text = u"<OPERATION>" + WString(2047 - 23, u'x') + u"</OPERATION>";
  ASSERT_EQ(text.size(), 2047u);
  const auto bytes = Utf16Bytes(text, true);
  ASSERT_EQ(bytes.size(), 4096u);
  EXPECT_EQ(protocol::MessageText(bytes.data(), bytes.size()), text);
}

}  // namespace
