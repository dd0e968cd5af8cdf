// A whole run as a person sees it on an 80-column terminal, and the same run with the output
// redirected to a file.

#include "harness.h"

namespace e2e {
namespace {

const char kFirst[] = "Reading table list";
const char kSecond[] = "Converting table Customers (12,480 rows)";
const char kError[] = "Table Orders: 3 rows have a shipping date before their order date";

// A percentage stands between lines, one is written over another, and the run ends on one.
// The first pause leaves time to look at the screen mid-run; the last one keeps the converter
// until the helper has shown everything.
std::string RunScript() {
  return std::string("operation ") + kFirst +
         "\n"
         "progress 42\n"
         "pause 2500\n"
         "progress 100\n"
         "operation " +
         kSecond +
         "\n"
         "progress 7\n"
         "error " +
         kError +
         "\n"
         "progress 55\n"
         "progress 100\n" +
         kLetHelperRead + "exit 4\n";
}

// The margin column on an 80-column screen: the width less five.
constexpr size_t kMargin = 75;

struct WindowSetting {
  const char* name;
  std::optional<uint32_t> hideWindow;
};

// Hiding the console window must change nothing on the screen of a terminal, which has no window
// of the helper's own; under Wine the call goes through all the same.
const WindowSetting kWindowSettings[] = {{"WindowShown", std::nullopt}, {"HideWindowSet", 1u}};

class E2EScreen : public E2EWith<WindowSetting> {
 protected:
  void SetUp() override {
    E2EWith::SetUp();
    const std::string home = sandbox->InstallConverter();
    sandbox->AddSession(home, "Nightly Orders", RunScript());
    Settings settings;
    settings.homeDir = sandbox->SettingPath(home);
    settings.hideWindow = row().hideWindow;
    sandbox->WriteSettings(settings);
  }
};

TEST_P(E2EScreen, LinesBelowTheBannerWithThePercentageAtTheRightMargin) {
  auto terminal = sandbox->StartInTerminal({"/Session:Nightly Orders"});

  // Mid-run: the first line on the third row, its percentage from the margin column.
  ASSERT_TRUE(terminal->WaitForText("42%", RunLimit(build()))) << terminal->ScreenDump();
  {
    const std::vector<std::string> rows = terminal->Rows();
    ASSERT_GE(rows.size(), 3u);
    EXPECT_EQ(rows[0], "Tavrenwick command line helper.") << terminal->ScreenDump();
    EXPECT_EQ(Trimmed(rows)[1], "") << terminal->ScreenDump();
    EXPECT_EQ(rows[2], kFirst + std::string(kMargin - std::string(kFirst).size(), ' ') + "42%")
        << terminal->ScreenDump();
  }

  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 4);

  // At the end: each line on its row, the finished ones without their percentage, the
  // converter's error text like any other line, and the last percentage on the last row.
  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  std::vector<std::string> expected = {
      "Tavrenwick command line helper.",
      "",
      kFirst,
      kSecond,
      kError + std::string(kMargin - std::string(kError).size(), ' ') + "100%",
  };
  expected.resize(rows.size());
  EXPECT_EQ(rows, expected) << terminal->ScreenDump();
  // On Windows no line break after the end: the cursor stands right behind the percentage, and
  // the console's shell starts its own line. Natively one line break, so that the shell's
  // prompt stands on a row of its own.
  EXPECT_EQ(terminal->Cursor(), build() == Build::Native
                                    ? std::make_pair(0, 5)
                                    : std::make_pair(static_cast<int>(kMargin) + 4, 4))
      << terminal->ScreenDump();
}

TEST_P(E2EScreen, RedirectedOutputHoldsTheLinesWithoutPercentages) {
  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 4);
  EXPECT_EQ(outcome.output,
            LogText(build(), {"Tavrenwick command line helper.", kFirst, kSecond, kError}));
}

INSTANTIATE_TEST_SUITE_P(, E2EScreen, OnEveryBuild(kWindowSettings), CaseName<WindowSetting>);

// A converter that reports nothing leaves the banner as the helper's last text, which ended its
// line: no line break is added, on either build.
class E2EQuietRun : public E2E {};

TEST_P(E2EQuietRun, EndsRightBelowTheBanner) {
  sandbox->SetUpSession("Orders", std::string(kLetHelperRead) + "exit 0\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 0);
  std::vector<std::string> rows = Trimmed(terminal->Rows());
  std::vector<std::string> expected = {"Tavrenwick command line helper."};
  expected.resize(rows.size());
  EXPECT_EQ(rows, expected) << terminal->ScreenDump();
  EXPECT_EQ(terminal->Cursor(), std::make_pair(0, 1)) << terminal->ScreenDump();
}

INSTANTIATE_TEST_SUITE_P(, E2EQuietRun, EveryBuild(), BuildParamName);

// A last line as wide as the terminal fills its row, and the terminal holds the cursor at the
// row's end until something more is written: the run's final line break then moves to the row
// below, with no empty row before the shell's prompt. So does a line one character shorter, and
// one that wraps onto a second row.
class E2EFullWidthLastLine : public E2E {};

TEST_P(E2EFullWidthLastLine, LeavesNoEmptyRowBeforeThePrompt) {
  for (const size_t width : {79u, 80u, 81u}) {
    SCOPED_TRACE(std::to_string(width) + " characters");
    const std::string text(width, 'x');
    sandbox->SetUpSession("Orders", "operation " + text + "\n" + kLetHelperRead + "exit 0\n");
    auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
    ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
    const std::vector<std::string> rows = Trimmed(terminal->Rows());
    int lastRow = -1;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (!rows[i].empty()) lastRow = static_cast<int>(i);
    }
    ASSERT_GE(lastRow, 2) << terminal->ScreenDump();
    EXPECT_EQ(rows[2].substr(0, 10), "xxxxxxxxxx") << terminal->ScreenDump();
    EXPECT_EQ(terminal->Cursor(), std::make_pair(0, lastRow + 1)) << terminal->ScreenDump();
  }
}

// The final line break is the native build's: a Windows console's shell starts a line of its own.
INSTANTIATE_TEST_SUITE_P(, E2EFullWidthLastLine, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
