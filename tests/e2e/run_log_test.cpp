// A redirected log says when the run started and how it ended: a first line right after the
// banner and a last line with the code the caller receives and the time the run took, whatever
// ended the run. A console keeps its layout and gets neither.

#include <regex>

#include "harness.h"

namespace e2e {
namespace {

class E2ERunLog : public E2E {};

TEST_P(E2ERunLog, RunThatEndsNormallyIsFramedByItsFirstAndLastLine) {
  sandbox->SetUpSession("Nightly Orders", std::string("operation Working\npause 2000\n") +
                                              kLetHelperRead + "exit 3\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_EQ(MaskRunTimes(outcome.log),
            LogText(build(), {"Tavrenwick command line helper.", StartedLine("Nightly Orders"),
                              "Working", EndedLine(3)}))
      << outcome.log;
  // The run took its two seconds and more, and not minutes.
  std::smatch elapsed;
  ASSERT_TRUE(std::regex_search(outcome.log, elapsed, std::regex(R"(after 0:00:(\d\d)\.)")))
      << outcome.log;
  EXPECT_GE(std::stoi(elapsed[1].str()), 2) << outcome.log;
}

TEST_P(E2ERunLog, StartFailureStillEndsWithTheExitCodeLine) {
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, "Orders", "exit 0\n");
  Settings settings;
  settings.homeDir = sandbox->SettingPath(sandbox->Root() + "/No Such Home");
  sandbox->WriteSettings(settings);
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  const std::vector<std::string> lines = SplitLines(MaskRunTimes(outcome.log));
  ASSERT_EQ(lines.size(), 5u) << outcome.log;
  EXPECT_EQ(lines[0], "Tavrenwick command line helper.");
  EXPECT_EQ(lines[1], StartedLine("Orders"));
  EXPECT_EQ(lines[2].substr(0, 26), "-- Error creating process:") << outcome.log;
  EXPECT_EQ(lines[3].substr(0, 14), "-- Converter: ") << outcome.log;
  // The code as the caller receives it: -1 in %ERRORLEVEL%, 255 in $?.
  EXPECT_EQ(lines[4], EndedLine(build() == Build::Win32 ? -1 : 255));
}

// The usage text is no run: nothing frames it.
TEST_P(E2ERunLog, UsageHasNeitherLine) {
  const Outcome outcome = sandbox->RunRedirected({"/Sessions:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.log.find("-- Session"), std::string::npos) << outcome.log;
  EXPECT_EQ(outcome.log.find("-- Exit code"), std::string::npos) << outcome.log;
}

TEST_P(E2ERunLog, ConsoleHasNeitherLine) {
  sandbox->SetUpSession("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 3);
  std::vector<std::string> expected = {"Tavrenwick command line helper.", "", "Working"};
  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  expected.resize(rows.size());
  EXPECT_EQ(rows, expected) << terminal->ScreenDump();
}

INSTANTIATE_TEST_SUITE_P(, E2ERunLog, EveryBuild(), BuildParamName);

}  // namespace
}  // namespace e2e
