// A converter that misbehaves: it crashes, hangs up the status pipe and runs on, floods, sends a
// message far beyond the protocol's size, sends text that is no valid UTF-16, connects twice, or
// never reads its command pipe. Whatever it does, the helper ends with the code the converter's
// end gives, shows every line it was sent in one piece, and shows nothing it was not sent.

#include <climits>

#include "harness.h"

namespace e2e {
namespace {

// The converter's "crash": natively SIGSEGV, on Windows an access violation.
constexpr int kNativeCrashCode = 128 + 11;
constexpr int kWin32CrashCode = ShellCode(static_cast<int>(0xC0000005u));

// The text of one status message as hex pairs of UTF-16LE, without its NUL.
std::string Utf16Hex(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes += c;
    bytes += '\0';
  }
  return Hex(bytes);
}

const char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

// One misbehaving run with its output redirected: the script, the lines the log must hold after
// the banner (exactly these, in this order), and the exit code as the shell sees it.
struct Misbehaviour {
  const char* name;
  std::string script;
  std::vector<std::string> lines;
  int nativeCode;
  int win32Code;
  // What the converter must have said on standard error, where it reports on its own doings.
  const char* converterSays = nullptr;
};

std::vector<Misbehaviour> Misbehaviours() {
  std::vector<Misbehaviour> cases;

  // No pause before the crash: the helper takes what the converter wrote before it died.
  cases.push_back({"CrashAfterAFewLines",
                   "operation Reading schema\n"
                   "progress 30\n"
                   "error Table Orders has no key\n"
                   "operation Copying table Orders\n"
                   "progress 40\n"
                   "crash\n",
                   {"Reading schema", "Table Orders has no key", "Copying table Orders"},
                   kNativeCrashCode,
                   kWin32CrashCode});

  // The converter hangs up the status pipe and works on; what it says afterwards goes nowhere,
  // and the helper waits for its end all the same.
  cases.push_back({"ClosesStatusPipeAndRunsOn",
                   "operation Before the hang-up\n"
                   "close-status\n"
                   "pause 1500\n"
                   "operation After the hang-up\n"
                   "exit 7\n",
                   {"Before the hang-up"},
                   7,
                   7});

  // A 1 MiB message is read to its end and dropped; the next one is shown. Natively the
  // converter may find no socket buffer that large and skip it: the log is the same then.
  cases.push_back({"MessageOfOneMebibyteIsDropped",
                   "operation Before the big one\n"
                   "big 1048576 OPERATION\n"
                   "operation After the big one\n" +
                       std::string(kLetHelperRead) + "exit 4\n",
                   {"Before the big one", "After the big one"},
                   4,
                   4});

  // The limit itself: a message of 64 KiB is shown whole, one of a character more is dropped.
  // The 65536 bytes are the two tags (23 characters), the NUL and 32744 characters of filler.
  cases.push_back({"MessageOfSixtyFourKibibytesIsShownWholeOneCharacterMoreIsDropped",
                   "big 65536 OPERATION\n"
                   "big 65538 OPERATION\n"
                   "operation Next\n" +
                       std::string(kLetHelperRead) + "exit 0\n",
                   {std::string(32744, 'x'), "Next"},
                   0,
                   0});

  // Lone surrogates of either half, at the start, in the middle and at the end of a text, each
  // become U+FFFD; a proper pair stays the one character it makes.
  cases.push_back({"LoneSurrogatesBecomeReplacementCharacters",
                   "send <OPERATION>a\\uD800b</OPERATION>\n"
                   "send <ERROR>\\uDC00c\\uD83D\\uDE00d\\uDBFF</ERROR>\n"
                   "send <OPERATION>\\uDE00\\uD83D</OPERATION>\n" +
                       std::string(kLetHelperRead) + "exit 0\n",
                   {std::string("a") + kReplacement + "b",
                    std::string(kReplacement) + "c\xF0\x9F\x98\x80" + "d" + kReplacement,
                    std::string(kReplacement) + kReplacement},
                   0,
                   0});

  // A message of an odd length: its last byte is half a character and is dropped. Here it is
  // the first half of the closing tag's ">", so the tag is incomplete and nothing is shown; a
  // reader that made a character of it would show "Half". A message of one byte holds nothing.
  // Then a message that ends in a stray byte after its NUL, and one with no NUL at all.
  cases.push_back({"OddLengthDropsTheLastByte",
                   "raw " + Utf16Hex("<OPERATION>Half</OPERATION") + " 3E\n" +
                       "raw 41\n"
                       "raw " +
                       Utf16Hex("<OPERATION>Stray byte</OPERATION>") + " 00 00 7A\n" + "raw " +
                       Utf16Hex("<OPERATION>No NUL</OPERATION>") + "\n" + "operation Next\n" +
                       kLetHelperRead + "exit 0\n",
                   {"Stray byte", "No NUL", "Next"},
                   0,
                   0});

  // Messages of no bytes at all carry nothing to show, and the run goes on past them: they are
  // not the end of the connection. The first comes while the helper waits for messages, the
  // others lie in the pipe, with one to show after them, when the converter has already gone.
  cases.push_back({"EmptyMessagesAreNotTheEnd",
                   "operation Before\n"
                   "pause 300\n"
                   "raw\n"
                   "pause 300\n"
                   "operation Between\n"
                   "raw\n"
                   "raw\n"
                   "operation After\n"
                   "exit 8\n",
                   {"Before", "Between", "After"},
                   8,
                   8});

  // The empty message is the first thing the converter sends once it is connected.
  cases.push_back({"EmptyMessageRightAfterConnecting",
                   "raw\n"
                   "operation After\n"
                   "progress 10\n"
                   "operation Last\n"
                   "exit 8\n",
                   {"After", "Last"},
                   8,
                   8});

  // A second client of the status pipe is turned away; the run goes on over the first.
  cases.push_back({"SecondStatusConnectionIsRefused",
                   "status twice\n"
                   "operation First\n"
                   "progress 50\n"
                   "error Second\n" +
                       std::string(kLetHelperRead) + "exit 6\n",
                   {"First", "Second"},
                   6,
                   6,
                   "a second status connection was refused"});
  return cases;
}

class E2EMisbehaviour : public E2EWith<Misbehaviour> {};

TEST_P(E2EMisbehaviour, HelperEndsWithTheConvertersCodeAndShowsExactlyWhatWasSent) {
  const Misbehaviour& misbehaviour = row();
  sandbox->SetUpSession("Orders", misbehaviour.script);
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode,
            build() == Build::Native ? misbehaviour.nativeCode : misbehaviour.win32Code);

  std::vector<std::string> expected = {"Tavrenwick command line helper."};
  expected.insert(expected.end(), misbehaviour.lines.begin(), misbehaviour.lines.end());
  EXPECT_EQ(outcome.output, LogText(build(), expected));
  if (misbehaviour.converterSays != nullptr) {
    EXPECT_NE(outcome.errors.find(misbehaviour.converterSays), std::string::npos)
        << "standard error:\n"
        << outcome.errors;
  }
  // The converter never got a stop, and no helper error line came up.
  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("received"), 0u) << record.Dump();
  EXPECT_EQ(outcome.output.find("\n-- "), std::string::npos) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(, E2EMisbehaviour, OnEveryBuild(Misbehaviours()), CaseName<Misbehaviour>);

// ---------------------------------------------------------------------------------------------
// Exit codes at the ends of their range: the helper's code must look to a shell exactly as the
// converter's own does.

struct ExtremeCode {
  const char* name;
  int64_t code;
};

const ExtremeCode kExtremeCodes[] = {
    {"IntMin", INT32_MIN}, {"MinusOne", -1}, {"TwoFiftyFive", 255}, {"TwoFiftySix", 256}};

class E2EExtremeCode : public E2EWith<ExtremeCode> {};

TEST_P(E2EExtremeCode, ShellSeesTheConvertersCode) {
  const int64_t code = row().code;
  sandbox->SetUpSession("Orders", "exit " + std::to_string(code) + "\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(build(), code));
  EXPECT_EQ(outcome.output, LogText(build(), {"Tavrenwick command line helper."}));
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), std::to_string(code));
}

INSTANTIATE_TEST_SUITE_P(, E2EExtremeCode, OnEveryBuild(kExtremeCodes), CaseName<ExtremeCode>);

// ---------------------------------------------------------------------------------------------
// A flood: messages as fast as the converter can write them, far faster than a terminal shows
// them. Message i is a percentage for even i and the line "Row block i" for odd i.

constexpr int kFloodMessages = 20000;

std::string FloodScript() {
  return "operation Flood begins\nflood " + std::to_string(kFloodMessages) + "\n" + kLetHelperRead +
         "exit 3\n";
}

std::string RowBlock(int i) { return "Row block " + std::to_string(i); }

class E2EFlood : public E2E {};

TEST_P(E2EFlood, RedirectedRunKeepsEveryLineInOrder) {
  sandbox->SetUpSession("Orders", FloodScript());
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  const std::vector<std::string> lines = SplitLines(outcome.output);
  std::vector<std::string> expected = {"Tavrenwick command line helper.", "Flood begins"};
  for (int i = 1; i < kFloodMessages; i += 2) expected.push_back(RowBlock(i));
  ASSERT_EQ(lines.size(), expected.size()) << "lines lost or added";
  // One mismatch tells the story; thousands would bury it.
  for (size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(lines[i], expected[i]) << "line " << i;
  }
  EXPECT_EQ(outcome.output, LogText(build(), expected));
}

TEST_P(E2EFlood, TerminalRunEndsWithTheLastLinesOnScreen) {
  sandbox->SetUpSession("Orders", FloodScript());
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  // The terminal may well take longer than the helper needs to read the messages.
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()) * 2)) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 3);

  // The rows end with the last lines of the flood, one below the other, each whole and alone
  // on its row: the last percentage (19998 % 101 = 0) was wiped by the last line.
  std::vector<std::string> rows = Trimmed(terminal->Rows());
  while (!rows.empty() && rows.back().empty()) rows.pop_back();
  ASSERT_GE(rows.size(), 10u) << terminal->ScreenDump();
  for (size_t k = 0; k < 10; ++k) {
    EXPECT_EQ(rows[rows.size() - 1 - k], RowBlock(kFloodMessages - 1 - 2 * static_cast<int>(k)))
        << terminal->ScreenDump();
  }
}

INSTANTIATE_TEST_SUITE_P(, E2EFlood, EveryBuild(), BuildParamName);

}  // namespace
}  // namespace e2e
