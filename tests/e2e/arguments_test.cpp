// A command line that names no session: the banner, then the usage text (the string table's on
// Windows, natively one that names the program without ".exe"), and -1.

#include "harness.h"
#include "helper_texts.h"

namespace e2e {
namespace {

struct BadArguments {
  const char* name;
  std::vector<std::string> args;
};

const BadArguments kBadArguments[] = {
    {"NoArgument", {}},
    // A session name with a blank, written without quotes, is two arguments.
    {"TwoArguments", {"/Session:Nightly", "Orders"}},
    {"LowerCaseMarker", {"/session:Orders"}},
    {"MarkerAlone", {"/Session:"}},
    {"MarkerNotAtStart", {"x/Session:Orders"}},
    // Near the help and the version, but neither of them: still a wrong argument.
    {"HelpWithMore", {"--helpme"}},
    {"HelpAndASecondArgument", {"--help", "/Session:Orders"}},
    {"VersionWithOneDash", {"-version"}},
    {"UnknownOption", {"--verbose"}},
};

// The banner and the usage text, line by line, as they stand on the screen and in a log. The
// native usage names the program without ".exe", as a Linux shell calls it.
std::vector<std::string> BannerAndUsageLines(Build build) {
  std::vector<std::string> lines = {"Tavrenwick command line helper."};
  const std::vector<std::string> usage = expected::Lines(
      build == Build::Native ? expected::kNativeUsageTemplate : expected::kUsageTemplate);
  lines.insert(lines.end(), usage.begin(), usage.end());
  return lines;
}

class E2EArguments : public E2EWith<BadArguments> {
 protected:
  void SetUp() override {
    E2EWith::SetUp();
    // A converter stands ready with every session that a careless reading of the arguments
    // could find in them, so that such a reading shows in the converter's record.
    const std::string home = sandbox->InstallConverter();
    for (const char* name : {"Orders", "Nightly", "Nightly Orders", ":Orders", "ession:Orders"}) {
      sandbox->AddSession(home, name, "operation started\nexit 0\n");
    }
    Settings settings;
    settings.homeDir = sandbox->SettingPath(home);
    sandbox->WriteSettings(settings);
  }
  const std::vector<std::string>& args() const { return row().args; }
};

TEST_P(E2EArguments, ScreenShowsBannerAndUsage) {
  auto terminal = sandbox->StartInTerminal(args());
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), ShellCode(-1));

  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  ASSERT_EQ(rows.size(), 30u) << terminal->ScreenDump();
  std::vector<std::string> expected = Trimmed(BannerAndUsageLines(build()));
  // Nothing else anywhere on the screen.
  expected.resize(rows.size());
  EXPECT_EQ(rows, expected) << terminal->ScreenDump();
  // The usage text ends with a line break: the cursor waits at the start of the next row.
  EXPECT_EQ(terminal->Cursor(), std::make_pair(0, 5)) << terminal->ScreenDump();
  EXPECT_FALSE(sandbox->RecordExists()) << "the converter must not be started";
}

TEST_P(E2EArguments, RedirectedOutputHoldsBannerAndUsageAsLines) {
  const Outcome outcome = sandbox->RunRedirected(args());
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  EXPECT_EQ(outcome.output, LogText(build(), BannerAndUsageLines(build())));
  EXPECT_FALSE(sandbox->RecordExists()) << "the converter must not be started";
}

INSTANTIATE_TEST_SUITE_P(, E2EArguments, OnEveryBuild(kBadArguments), CaseName<BadArguments>);

}  // namespace
}  // namespace e2e
