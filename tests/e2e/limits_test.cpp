// The two limits of the settings: how long the converter may run, and how long it may go without
// a status message. Either stops the converter as Ctrl+C does (one "<STOP>", the grace, then
// termination) after an error line that says which limit it was, and the run's exit code then
// says that it was cut short: 1460 on Windows, 124 natively.

#include <algorithm>
#include <chrono>

#include "harness.h"
#include "stop_command.h"

namespace e2e {
namespace {

using std::chrono::seconds;

const char kSession[] = "Nightly Orders";

struct LimitCase {
  const char* name;
  Settings settings;  // HomeDir is added by the case
  std::string script;
  // The limit's error line, without the "-- " mark; empty when no limit is to fire.
  const char* limitLine;
  seconds limit;  // when the limit is due, counted from the converter's start
  // How many "<STOP>" the converter reads.
  size_t stops;
  // The converter's own exit code when it ends by itself; empty when it is terminated.
  const char* convertersExit;
  int exitCode;  // the helper's, when no limit fires
};

Settings Limits(std::optional<uint32_t> run, std::optional<uint32_t> quiet) {
  Settings settings;
  settings.maxRunSeconds = run;
  settings.maxQuietSeconds = quiet;
  return settings;
}

Settings SessionLimits(std::optional<uint32_t> commonRun, std::optional<uint32_t> sessionRun) {
  Settings settings;
  settings.maxRunSeconds = commonRun;
  settings.sessionLimits = Settings::SessionLimits{kSession, sessionRun, std::nullopt};
  return settings;
}

const LimitCase kLimitCases[] = {
    // Five messages a second for minutes: only the run's limit can end it.
    {"RunLimitOnAChattyConverter", Limits(3, std::nullopt), "on-stop exit 5\nrate 1000 5\nexit 9\n",
     "Time limit of 3 seconds reached: stopping the converter.", seconds(3), 1, "5", 0},
    {"QuietLimitOnAQuietConverter", Limits(std::nullopt, 2),
     "on-stop exit 5\noperation Working\npause 120000\nexit 9\n",
     "No status from the converter for 2 seconds: stopping the converter.", seconds(2), 1, "5", 0},
    // Messages every 200 ms for five seconds, more than twice the silence limit: it never fires.
    {"QuietLimitNeverOnAChattyConverter", Limits(std::nullopt, 2),
     std::string("on-stop exit 5\nrate 25 5\n").append(kLetHelperRead).append("exit 3\n").c_str(),
     "", seconds(0), 0, "3", 3},
    {"IgnoredStopIsTerminatedAfterTheGrace", Limits(2, std::nullopt),
     "on-stop ignore\noperation Working\npause 120000\nexit 9\n",
     "Time limit of 2 seconds reached: stopping the converter.", seconds(2), 1, "", 0},
    // The limit falls while the helper still waits for the command pipe: the stop goes out
    // once the pipe is there.
    {"RunLimitWhileConnecting", Limits(2, std::nullopt),
     "command late 4000\non-stop exit 5\noperation Working\npause 120000\nexit 9\n",
     "Time limit of 2 seconds reached: stopping the converter.", seconds(2), 1, "5", 0},
    // A command pipe the helper cannot use: it only watches, and the limit still ends the run,
    // by termination after the grace since no stop can be sent.
    {"RunLimitWithoutACommandPipe", Limits(2, std::nullopt),
     "command bytes\non-stop exit 5\noperation Working\npause 120000\nexit 9\n",
     "Time limit of 2 seconds reached: stopping the converter.", seconds(2), 0, "", 0},
    {"SessionValueWins", SessionLimits(120, 2),
     "on-stop exit 5\noperation Working\npause 120000\nexit 9\n",
     "Time limit of 2 seconds reached: stopping the converter.", seconds(2), 1, "5", 0},
    // A session's 0 lifts the common limit for that session alone.
    {"SessionZeroLiftsTheLimit", SessionLimits(1, 0),
     std::string("operation Working\npause 3000\n")
         .append(kLetHelperRead)
         .append("exit 3\n")
         .c_str(),
     "", seconds(0), 0, "3", 3},
};

class E2ELimits : public E2EWith<LimitCase> {};

TEST_P(E2ELimits, StopsTheConverterAsCtrlCDoes) {
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, kSession, row().script);
  Settings settings = row().settings;
  settings.homeDir = sandbox->SettingPath(home);
  sandbox->WriteSettings(settings);

  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession});
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome.finished) << outcome.output;

  const std::vector<std::string> lines = SplitLines(outcome.output);
  const Record record = sandbox->ReadRecord();
  const bool fires = row().limitLine[0] != '\0';
  const std::string limitLine = std::string("-- ") + row().limitLine;
  if (fires) {
    EXPECT_EQ(std::count(lines.begin(), lines.end(), limitLine), 1) << outcome.output;
    // The limit's line stands in place of the one a stop request gets; a converter that is
    // terminated after its grace gets the line that says so, after the limit's.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), StopRequestedLine(build())), 0)
        << outcome.output;
    const bool terminated = row().convertersExit[0] == '\0';
    const auto terminating = std::find(lines.begin(), lines.end(), TerminatingLine(build()));
    EXPECT_EQ(std::count(lines.begin(), lines.end(), TerminatingLine(build())), terminated ? 1 : 0)
        << outcome.output;
    if (terminated && terminating != lines.end()) {
      EXPECT_LT(std::find(lines.begin(), lines.end(), limitLine), terminating) << outcome.output;
    }
    EXPECT_EQ(outcome.exitCode, build() == Build::Win32 ? ShellCode(build(), 1460) : 124);
    // The log ends with the code the caller receives.
    EXPECT_EQ(SplitLines(MaskRunTimes(outcome.log)).back(),
              EndedLine(build() == Build::Win32 ? 1460 : 124))
        << outcome.log;
    // Never before the limit is due; a converter that ignores the stop gets its whole grace.
    const auto earliest = row().convertersExit[0] == '\0'
                              ? row().limit + StopGrace(build())
                              : std::chrono::duration_cast<std::chrono::milliseconds>(row().limit);
    EXPECT_GE(took, earliest) << "the run ended after " << Milliseconds(took);
  } else {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("stopping the converter"), std::string::npos) << outcome.output;
    }
    EXPECT_EQ(outcome.exitCode, row().exitCode);
  }
  EXPECT_EQ(record.All("received"),
            std::vector<std::string>(row().stops, expected::StopCommandHex()))
      << record.Dump();
  if (row().convertersExit[0] != '\0') {
    EXPECT_EQ(record.One("exit"), row().convertersExit) << record.Dump();
  } else {
    EXPECT_EQ(record.Count("exit"), 0u) << "the converter ended by itself:\n" << record.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(, E2ELimits, OnEveryBuild(kLimitCases), CaseName<LimitCase>);

}  // namespace
}  // namespace e2e
