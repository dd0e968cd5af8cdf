// The helper's exit code: the converter's own, or -1 when the converter cannot be started or
// reached, with the helper's own error line.

#include <cstring>
#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

class E2EExitCode : public E2E {};

TEST_P(E2EExitCode, ConvertersExitCodeBecomesTheHelpers) {
  sandbox->SetUpSession("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_EQ(outcome.output, LogText(build(), {"Tavrenwick command line helper.", "Working"}));
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), "3");
}

// A converter that does not know the session ends without making its command pipe.
TEST_P(E2EExitCode, UnknownSessionAsksToCheckTheName) {
  sandbox->SetUpSession("Orders", "exit 0\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Returns"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), ShellCode(-1));

  const std::string error = "-- Error connecting to converter. Check session name.";
  std::vector<std::string> expected = {"Tavrenwick command line helper.", "", error};
  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  expected.resize(rows.size());
  EXPECT_EQ(rows, expected) << terminal->ScreenDump();
  // On Windows no line break after the last text; natively one, for the shell's prompt.
  EXPECT_EQ(terminal->Cursor(), build() == Build::Native
                                    ? std::make_pair(0, 3)
                                    : std::make_pair(static_cast<int>(error.size()), 2))
      << terminal->ScreenDump();

  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("command-created"), 0u) << record.Dump();
  EXPECT_EQ(record.One("exit"), "2") << "the converter did not run to its own end";
}

INSTANTIATE_TEST_SUITE_P(, E2EExitCode, EveryBuild(), BuildParamName);

// ---------------------------------------------------------------------------------------------
// A converter program that is not where the home directory says.

struct StartFailure {
  const char* name;
  bool installConverter;   // the converter stands in the home folder
  bool trailingSeparator;  // HomeDir ends with the path separator
};

const StartFailure kStartFailures[] = {
    {"NoConverterInHome", false, true},
    // The home is run together with the base name: ".../Converter HomeTavrenwick".
    {"HomeWithoutTrailingSeparator", true, false},
};

class E2EStartFailure : public E2EWith<StartFailure> {};

TEST_P(E2EStartFailure, ErrorCreatingProcessWithTheSystemsText) {
  const StartFailure& failure = row();
  std::string home = sandbox->Root() + "/Converter Home";
  if (failure.installConverter) {
    home = sandbox->InstallConverter();
    sandbox->AddSession(home, "Orders", "exit 0\n");
  } else {
    std::filesystem::create_directories(home);
  }
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home, failure.trailingSeparator);
  sandbox->WriteSettings(settings);

  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_EQ(lines.size(), 2u) << outcome.output;
  EXPECT_EQ(lines[0], "Tavrenwick command line helper.");
  const std::string prefix = "-- Error creating process: ";
  ASSERT_EQ(lines[1].substr(0, prefix.size()), prefix) << outcome.output;
  const std::string systemText = lines[1].substr(prefix.size());
  if (build() == Build::Native) {
    EXPECT_EQ(systemText, std::strerror(ENOENT));
  } else {
    EXPECT_NE(systemText.find_first_not_of(' '), std::string::npos)
        << "the system's text is missing";
  }
  EXPECT_FALSE(sandbox->RecordExists()) << "no converter may have run:\n"
                                        << sandbox->ReadRecord().Dump();
}

INSTANTIATE_TEST_SUITE_P(, E2EStartFailure, OnEveryBuild(kStartFailures), CaseName<StartFailure>);

}  // namespace
}  // namespace e2e
