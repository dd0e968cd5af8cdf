// The two limits of the settings: how long the converter may run, and how long it may go without
// a status message. Either stops the converter as Ctrl+C does (one "<STOP>", the grace, then
// termination) after an error line that says which limit it was, and the run's exit code then
// says that it was cut short: 1460 on Windows, 124 natively.

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "log_stamp.h"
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
  // When the stop reaches a converter that heeds it, counted from its start, when that is not
  // the limit itself (the stop waits for the command pipe).
  seconds stopDue{0};
  // Nothing of the converter's may show.
  bool showsNothing = false;
};

// How long after its due time a stop may reach a converter that heeds it: the helper looks at
// the clock often, and the stop is one short message. A limit that falls much later breaks
// its promise to the user.
constexpr std::chrono::milliseconds kStopMargin{1500};

// Messages every half second for five seconds, more than twice the silence limit of the case.
std::string EveryHalfSecond(const std::string& message) {
  std::string script = "on-stop exit 5\n";
  for (int i = 0; i < 10; ++i) script += message + "\npause 500\n";
  return script + kLetHelperRead + "exit 3\n";
}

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
     "Time limit of 2 seconds reached: stopping the converter.", seconds(2), 1, "5", 0, seconds(4)},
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
    // Messages that show nothing are signs of life all the same: an empty text, a message of
    // no bytes at all, and one too long to be shown, which is dropped.
    {"QuietLimitNeverOnEmptyMessages", Limits(std::nullopt, 2), EveryHalfSecond("raw 0000"), "",
     seconds(0), 0, "3", 3, seconds(0), true},
    {"QuietLimitNeverOnMessagesOfNoBytes", Limits(std::nullopt, 2), EveryHalfSecond("raw"), "",
     seconds(0), 0, "3", 3, seconds(0), true},
    {"QuietLimitNeverOnDroppedMessages", Limits(std::nullopt, 2),
     EveryHalfSecond("big 70000 OPERATION"), "", seconds(0), 0, "3", 3, seconds(0), true},
};

// The moment the converter stamped for the event, on its wall clock; zero, and a failure, when
// there is not exactly one.
std::chrono::nanoseconds Stamp(const Record& record, const std::string& event) {
  std::vector<std::string> found;
  for (const std::string& value : record.All("time")) {
    if (value.rfind(event + " ", 0) == 0) found.push_back(value.substr(event.size() + 1));
  }
  EXPECT_EQ(found.size(), 1u) << event << "\n" << record.Dump();
  return std::chrono::nanoseconds(found.size() == 1 ? std::stoll(found[0]) : 0);
}

class E2ELimits : public E2EWith<LimitCase> {};

TEST_P(E2ELimits, StopsTheConverterAsCtrlCDoes) {
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, kSession, row().script);
  Settings settings = row().settings;
  settings.homeDir = sandbox->SettingPath(home);
  sandbox->WriteSettings(settings);

  // The converter stamps its start and the stop's arrival.
  RunOptions options;
  options.environment["TAVRENWICK_TIMES"] = "1";
  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession}, options);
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
              EndedLine(build() == Build::Win32 ? 1460 : 124, /* stopped */ true))
        << outcome.log;
    // Never before the limit is due; a converter that ignores the stop gets its whole grace.
    const auto earliest = row().convertersExit[0] == '\0'
                              ? row().limit + StopGrace(build())
                              : std::chrono::duration_cast<std::chrono::milliseconds>(row().limit);
    EXPECT_GE(took, earliest) << "the run ended after " << Milliseconds(took);
    // Nor much after it: a converter that heeds the stop has it soon after the limit, and one
    // that does not is terminated once its grace is over.
    if (row().stops > 0) {
      const std::chrono::nanoseconds received = Stamp(record, "received") - Stamp(record, "start");
      const auto latest = std::max(row().limit, row().stopDue) + kStopMargin;
      EXPECT_LE(received, latest) << "the stop came " << Milliseconds(received)
                                  << " after the converter's start";
    }
    EXPECT_LE(took, row().limit + StopGrace(build()) + kGraceMargin)
        << "the run ended after " << Milliseconds(took);
  } else {
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find("stopping the converter"), std::string::npos) << outcome.output;
    }
    EXPECT_EQ(outcome.exitCode, row().exitCode);
  }
  if (row().showsNothing) {
    // Nothing of the converter's shows: the banner and the limits in force alone.
    const std::vector<std::string> shown = SplitLines(outcome.output);
    ASSERT_EQ(shown.size(), 2u) << outcome.log;
    EXPECT_EQ(shown[0], "Tavrenwick command line helper.");
    EXPECT_EQ(shown[1].rfind("-- Limits: ", 0), 0u) << outcome.log;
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

// The converter's time of the first entry "time <moment> <ns>" of its record, in nanoseconds;
// -1 when there is none.
int64_t RecordedTime(const Record& record, const std::string& moment) {
  for (const std::string& value : record.All("time")) {
    if (value.rfind(moment + " ", 0) == 0) return std::stoll(value.substr(moment.size() + 1));
  }
  return -1;
}

// A log reader that takes nothing holds neither the limit's stop nor the termination after the
// grace: the converter floods its status into a helper whose standard output is a pipe that is
// not read. The stop reaches the converter on time, the converter, which ignores it, is ended
// after the grace while the reader still stalls, and once the reader reads, every line is
// there in order, the limit's and the run's last line included.
class E2ELimitWhileOutputStalls : public E2E {};

TEST_P(E2ELimitWhileOutputStalls, StopsAndTerminatesOnTimeAndLosesNoLine) {
  const int messages = 20000;
  sandbox->SetUpSession(
      kSession, "on-stop ignore\nflood " + std::to_string(messages) + "\npause 120000\nexit 9\n");
  Settings settings = Limits(2, std::nullopt);
  settings.homeDir = sandbox->SettingPath(sandbox->Root() + "/Converter Home");
  sandbox->WriteSettings(settings);
  const auto limit = seconds(2);
  // The reader stalls well past the limit and the whole grace.
  const auto stall = limit + std::chrono::duration_cast<seconds>(StopGrace(build())) + seconds(8);
  RunOptions options;
  options.environment["TAVRENWICK_TIMES"] = "1";
  options.outputFilter = "{ sleep " + std::to_string(stall.count()) + "; cat; }";

  const auto started = std::chrono::steady_clock::now();
  const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession}, options);
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(outcome.finished) << outcome.errors;

  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.All("received"), std::vector<std::string>{expected::StopCommandHex()})
      << record.Dump();
  const int64_t start = RecordedTime(record, "start");
  const int64_t received = RecordedTime(record, "received");
  ASSERT_GE(start, 0) << record.Dump();
  ASSERT_GE(received, 0) << "no stop reached the converter:\n" << record.Dump();
  const auto stopAfter = std::chrono::nanoseconds(received - start);
  // The limit, and a generous margin for the start of the converter and a busy machine.
  EXPECT_LT(stopAfter, limit + seconds(build() == Build::Native ? 5 : 10))
      << "the stop reached the converter " << Milliseconds(stopAfter) << " after its start";
  EXPECT_EQ(record.Count("exit"), 0u) << "the converter was to be ended:\n" << record.Dump();
  // Terminated after the grace while the reader still stalled: the run ends soon after the
  // reader takes what waits, not a whole grace after that.
  EXPECT_LT(took, stall + StopGrace(build()) / 2) << "the run ended after " << Milliseconds(took);

  const std::vector<std::string> lines = SplitLines(outcome.output);
  std::vector<std::string> rows;
  for (const std::string& line : lines) {
    if (line.rfind("Row block ", 0) == 0) rows.push_back(line);
  }
  std::vector<std::string> expectedRows;
  for (int i = 1; i < messages; i += 2) expectedRows.push_back("Row block " + std::to_string(i));
  EXPECT_EQ(rows, expectedRows);
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "-- Time limit of 2 seconds reached: stopping the converter."),
            1)
      << outcome.errors;
  EXPECT_EQ(SplitLines(MaskRunTimes(outcome.log)).back(),
            EndedLine(build() == Build::Win32 ? 1460 : 124, /* stopped */ true));
  EXPECT_EQ(outcome.exitCode, build() == Build::Win32 ? ShellCode(build(), 1460) : 124);
}

INSTANTIATE_TEST_SUITE_P(, E2ELimitWhileOutputStalls, EveryBuild(), BuildParamName);

// The log file draws on its own: with standard output stalled, it gets the limit's line and the
// termination's while the run goes on, so a helper killed then (as a scheduler's own limit kills
// it) leaves both in the file, in their order. The flood stays below what may wait for the
// console, so nothing but the stalled reader holds anything back.
class E2ELogWhileOutputStalls : public E2E {};

TEST_P(E2ELogWhileOutputStalls, GetsTheStopLinesAndAKilledHelperLeavesThem) {
  sandbox->SetUpSession(kSession, "on-stop ignore\nflood 20000\npause 120000\nexit 9\n");
  Settings settings = Limits(2, std::nullopt);
  settings.homeDir = sandbox->SettingPath(sandbox->Root() + "/Converter Home");
  const std::string log = sandbox->Root() + "/run.log";
  settings.rawLines =
      "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager]\r\n\"LogFile\"=\"" +
      log + "\"\r\n\r\n";
  sandbox->WriteSettings(settings);
  const std::string terminating = TerminatingLine(build());
  // The reader sleeps until the log file holds the termination's line (or a minute), then kills
  // the helper, which is a child of the shell that runs the pipeline.
  RunOptions options;
  options.outputFilter = "{ for i in $(seq 600); do grep -qF -- " + ShellQuote(terminating) + " " +
                         ShellQuote(log) +
                         " 2>/dev/null && break; sleep 0.1; done; pkill -KILL -P $$ -x "
                         "Tavrenwick_Cons; cat >/dev/null; }";
  const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession}, options);
  ASSERT_TRUE(outcome.finished) << outcome.errors;
  EXPECT_EQ(outcome.exitCode, 128 + 9) << "the helper was to be killed while the reader slept";

  std::string content;
  ASSERT_TRUE(ReadFile(log, content));
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(content)) {
    lines.push_back(log_stamp::Split(line).text);
  }
  const auto limitLine = std::find(lines.begin(), lines.end(),
                                   "-- Time limit of 2 seconds reached: stopping the converter.");
  const auto terminatingLine = std::find(lines.begin(), lines.end(), terminating);
  ASSERT_NE(terminatingLine, lines.end()) << content;
  ASSERT_NE(limitLine, lines.end()) << content;
  EXPECT_LT(limitLine, terminatingLine) << content;
  // Every line the converter sent before the stop, in order, ahead of the limit's line.
  std::vector<std::string> rows;
  for (auto it = lines.begin(); it != limitLine; ++it) {
    if (it->rfind("Row block ", 0) == 0) rows.push_back(*it);
  }
  std::vector<std::string> expectedRows;
  for (int i = 1; i < 20000; i += 2) expectedRows.push_back("Row block " + std::to_string(i));
  EXPECT_EQ(rows, expectedRows);
}

// A helper killed by its id needs a native process: under Wine the shell sees Wine's loader.
INSTANTIATE_TEST_SUITE_P(, E2ELogWhileOutputStalls, ::testing::Values(Build::Native),
                         BuildParamName);

}  // namespace
}  // namespace e2e
