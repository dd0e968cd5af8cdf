// A converter's text is the converter's (and, through names of tables and databases, anyone's):
// an escape sequence in it must never reach the terminal, nor a log that is later shown on one.
// The helper answers for every character of it that reaches the console or the log, on both
// builds alike: a Windows console with terminal sequences on acts on them as a terminal does.

#include "harness.h"

namespace e2e {
namespace {

// Red text, then a new window title ended by BEL, then a screen clear by the one-character
// C1 introducer U+009B and a C1 line break U+0085.
const char kSend[] =
    "send <OPERATION>\\x1b[31mRED\\x1b]0;title\\x07 done \\x9b2J\\x85C1</OPERATION>\n";

// What the C1 part shows: the same on the terminal and in a log.
const char kC1Shown[] = " done ?2J?C1";

class E2EControlCharacters : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    sandbox->SetUpSession("Orders",
                          std::string("operation Plain\n") + kSend + kLetHelperRead + "exit 0\n");
  }
};

// A control character in UTF-8 text: C0, DEL, or C1 (U+0080 to U+009F, the bytes C2 80 to
// C2 9F).
bool HasControlByte(const std::string& text, std::string allowed) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 || c == 0x7F) && allowed.find(static_cast<char>(c)) == std::string::npos) {
      return true;
    }
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (c1) return true;
  }
  return false;
}

TEST_P(E2EControlCharacters, EscapeSequenceDoesNotReachTheTerminal) {
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 0);

  // The text stands on its row, its control characters made harmless and visible.
  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows[2], "Plain") << terminal->ScreenDump();
  EXPECT_NE(rows[3].find("[31mRED"), std::string::npos) << terminal->ScreenDump();
  EXPECT_NE(rows[3].find("]0;title"), std::string::npos) << terminal->ScreenDump();
  EXPECT_NE(rows[3].find(kC1Shown), std::string::npos) << terminal->ScreenDump();
  // With attributes shown, a cell written in red would carry its colour sequence.
  for (const std::string& row : terminal->Rows(true)) {
    EXPECT_EQ(row.find('\x1b'), std::string::npos) << "a row in colour: " << row;
  }
  EXPECT_NE(terminal->Title(), "title") << "the window title was changed";
}

TEST_P(E2EControlCharacters, RedirectedOutputHoldsNoControlCharacter) {
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0);
  // The line ends are the log's own: "\r\n" on Windows.
  EXPECT_FALSE(HasControlByte(outcome.output, build() == Build::Win32 ? "\r\n" : "\n"))
      << outcome.output;
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_EQ(lines.size(), 3u) << outcome.output;
  EXPECT_EQ(lines[1], "Plain");
  EXPECT_NE(lines[2].find("[31mRED"), std::string::npos) << outcome.output;
  EXPECT_NE(lines[2].find("]0;title"), std::string::npos) << outcome.output;
  EXPECT_NE(lines[2].find(kC1Shown), std::string::npos) << outcome.output;
  for (size_t i = 0; i + 1 < outcome.output.size(); ++i) {
    const auto lead = static_cast<unsigned char>(outcome.output[i]);
    const auto next = static_cast<unsigned char>(outcome.output[i + 1]);
    EXPECT_FALSE(lead == 0xC2 && next >= 0x80 && next <= 0x9F) << "a C1 character at " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(, E2EControlCharacters, EveryBuild(), BuildParamName);

}  // namespace
}  // namespace e2e
