// The arguments that people reach for: the help and the version, in any case, print their text
// and exit with 0; every other argument keeps the usage text and -1 (arguments_test.cpp). On
// Windows the banner comes first, as before everything the helper prints; natively neither has
// the banner, as Linux programs give them, and the usage names the program without ".exe".

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "helper_texts.h"

namespace e2e {
namespace {

struct OneArgument {
  const char* name;
  const char* argument;
};

// Each spelling on Windows and on POSIX systems, and a mixed case of most.
const OneArgument kHelpArguments[] = {
    {"SlashQuestionMark", "/?"},
    {"DashQuestionMark", "-?"},
    {"SlashHelp", "/help"},
    {"SlashHelpUpper", "/HELP"},
    {"DashH", "-h"},
    {"DashHUpper", "-H"},
    {"DoubleDashHelp", "--help"},
    {"DoubleDashHelpMixed", "--hElP"},
};

const OneArgument kVersionArguments[] = {
    {"DoubleDashVersion", "--version"},
    {"DoubleDashVersionUpper", "--VERSION"},
    {"SlashVersion", "/version"},
    {"SlashVersionMixed", "/Version"},
};

// The lines of a log, without their line ends.
std::vector<std::string> LogLines(const std::string& log) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end = log.find('\n'); end != std::string::npos; end = log.find('\n', start)) {
    std::string line = log.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  EXPECT_EQ(start, log.size()) << "the last line is not ended";
  return lines;
}

// Whether some line, its leading blanks left out, starts with the text.
bool SomeLineStartsWith(const std::vector<std::string>& lines, const std::string& text) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
    const size_t first = line.find_first_not_of(' ');
    return first != std::string::npos && line.compare(first, text.size(), text) == 0;
  });
}

class E2EHelp : public E2EWith<OneArgument> {};

TEST_P(E2EHelp, PrintsUsageWithoutItsComplaintThenTheHelpAndExitsWithZero) {
  const Outcome outcome = sandbox->RunRedirected({row().argument});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0);
  const std::vector<std::string> lines = LogLines(outcome.output);

  // On Windows the banner, then the usage text without its first line; natively no banner, and
  // that usage (the program named as a shell calls it) from its "Usage:" line on.
  std::vector<std::string> head;
  if (build() != Build::Native) head.push_back("Tavrenwick command line helper.");
  const std::vector<std::string> usage = expected::Lines(
      build() == Build::Native ? expected::kNativeUsageTemplate : expected::kUsageTemplate);
  head.insert(head.end(), usage.begin() + (build() == Build::Native ? 2 : 1), usage.end());
  ASSERT_GT(lines.size(), head.size()) << outcome.output;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + head.size()), head)
      << outcome.output;
  EXPECT_EQ(outcome.output.find("Invalid arguments."), std::string::npos) << outcome.output;
  EXPECT_EQ(outcome.output.find("Tavrenwick command line helper."),
            build() == Build::Native ? std::string::npos : 0u)
      << outcome.output;
  EXPECT_EQ(outcome.output.find(".exe") == std::string::npos, build() == Build::Native)
      << outcome.output;

  // Where the settings are on this build, and every one of them.
  EXPECT_NE(outcome.output.find(build() == Build::Native ? "~/.config/Corvantic/HKCU.reg"
                                                         : "the registry, below HKEY_CURRENT_USER"),
            std::string::npos)
      << outcome.output;
  for (const char* setting : {"HomeDir", "HideCommandLineWindow", "MaxRunSeconds",
                              "MaxQuietSeconds", "LogFile", "SingleInstance"}) {
    EXPECT_TRUE(SomeLineStartsWith(lines, std::string(setting) + " ")) << setting << "\n"
                                                                       << outcome.output;
  }
  // A terminal has no window to hide: natively the setting is not said to hide one.
  const auto hideRow = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("HideCommandLineWindow ") != std::string::npos;
  });
  ASSERT_NE(hideRow, lines.end()) << outcome.output;
  if (build() == Build::Native) {
    EXPECT_EQ(hideRow->find("hide the console window"), std::string::npos) << *hideRow;
    EXPECT_NE(hideRow->find("of no effect here"), std::string::npos) << *hideRow;
  } else {
    EXPECT_NE(hideRow->find("not 0: hide the console window"), std::string::npos) << *hideRow;
  }
  // The exit codes as a caller sees them: on Windows also as a scheduled task's history does.
  const std::vector<std::string> codes =
      build() == Build::Native
          ? std::vector<std::string>{"255 ", "1 ", "137 ", "124 ", "75 ", "130 / 143 / 129 "}
          : std::vector<std::string>{"-1 (0xFFFFFFFF)", "1 (0x1)",    "1223 (0x4C7)",
                                     "1460 (0x5B4)",    "170 (0xAA)", "-1073741510 (0xC000013A) "};
  for (const std::string& code : codes) {
    EXPECT_TRUE(SomeLineStartsWith(lines, code)) << code << "\n" << outcome.output;
  }
  // Each line fits an 80-column console without wrapping.
  for (const std::string& line : lines) EXPECT_LT(line.size(), 80u) << line;
  EXPECT_FALSE(sandbox->RecordExists()) << "the converter must not be started";
}

TEST_P(E2EHelp, ScreenEndsWithTheCursorOnAFreshRow) {
  auto terminal = sandbox->StartInTerminal({row().argument});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 0);
  // The help is longer than the screen: its end is on the last rows, the cursor below it.
  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  const auto [column, cursorRow] = terminal->Cursor();
  EXPECT_EQ(column, 0) << terminal->ScreenDump();
  ASSERT_GE(cursorRow, 1) << terminal->ScreenDump();
  ASSERT_LT(static_cast<size_t>(cursorRow), rows.size()) << terminal->ScreenDump();
  EXPECT_EQ(rows[static_cast<size_t>(cursorRow)], "") << terminal->ScreenDump();
  EXPECT_NE(
      rows[static_cast<size_t>(cursorRow) - 1].find("a stop came before the converter started"),
      std::string::npos)
      << terminal->ScreenDump();
  for (const std::string& shown : rows) {
    EXPECT_EQ(shown.find("Invalid arguments."), std::string::npos) << terminal->ScreenDump();
  }
}

INSTANTIATE_TEST_SUITE_P(, E2EHelp, OnEveryBuild(kHelpArguments), CaseName<OneArgument>);

class E2EVersion : public E2EWith<OneArgument> {};

TEST_P(E2EVersion, PrintsTheBuildsVersionAndExitsWithZero) {
  const Outcome outcome = sandbox->RunRedirected({row().argument});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0);
  // Natively the version is the first line, as GNU programs give it; on Windows the banner
  // comes before it.
  const std::string version = std::string("Tavrenwick_Cons ") + TAVRENWICK_VERSION;
  EXPECT_EQ(outcome.output, build() == Build::Native
                                ? LogText(build(), {version})
                                : LogText(build(), {"Tavrenwick command line helper.", version}));
  EXPECT_FALSE(sandbox->RecordExists()) << "the converter must not be started";
}

INSTANTIATE_TEST_SUITE_P(, E2EVersion, OnEveryBuild(kVersionArguments), CaseName<OneArgument>);

}  // namespace
}  // namespace e2e
