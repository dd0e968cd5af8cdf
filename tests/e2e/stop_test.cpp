// Ctrl+C pressed on the terminal's keyboard during a run: one "<STOP>" to the converter, one line
// that says so, and the converter's own exit code; a converter that ignores it is ended after
// its grace, with a line that says that too.
// The stand-in converter reads its pipe on while it takes its time to end, so a second "<STOP>"
// would be recorded.

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "stop_command.h"

namespace e2e {
namespace {

struct Presses {
  const char* name;
  int count;
};

const Presses kPresses[] = {{"Once", 1}, {"ThreeTimes", 3}};

class E2EStop : public E2EWith<Presses> {};

// Starts a session whose converter runs until it is stopped, and waits until it is under way.
// With a log file (a path as the build's programs name it), the run records itself there too.
std::unique_ptr<Terminal> StartLongRun(Sandbox& sandbox, const std::string& onStop,
                                       const std::optional<std::string>& logFile = std::nullopt) {
  const std::string home = sandbox.InstallConverter();
  sandbox.AddSession(home, "Nightly Orders",
                     onStop + "\noperation Working\nprogress 10\npause 120000\nexit 9\n");
  Settings settings;
  settings.homeDir = sandbox.SettingPath(home);
  settings.logFile = logFile;
  sandbox.WriteSettings(settings);
  auto terminal = sandbox.StartInTerminal({"/Session:Nightly Orders"});
  EXPECT_TRUE(sandbox.WaitForReady(RunLimit(sandbox.build())))
      << "the converter did not make its command pipe\n"
      << terminal->ScreenDump();
  // The line and its percentage are two messages, which may be drawn a frame apart: the cases
  // press Ctrl+C on the screen they both make.
  EXPECT_TRUE(terminal->WaitForText("Working", RunLimit(sandbox.build())))
      << terminal->ScreenDump();
  EXPECT_TRUE(terminal->WaitForText("10%", RunLimit(sandbox.build()))) << terminal->ScreenDump();
  return terminal;
}

// A row without the "^C" that the terminal itself echoes where the cursor stands when a key
// press comes; a wipe of the row may have left only the "C" of one.
std::string WithoutEcho(std::string row) {
  while (row.size() >= 2 && row.compare(row.size() - 2, 2, "^C") == 0) row.resize(row.size() - 2);
  if (row.size() >= 2 && row.compare(row.size() - 2, 2, " C") == 0) row.pop_back();
  while (!row.empty() && row.back() == ' ') row.pop_back();
  return row;
}

// The helper's own lines on the screen, in order.
std::vector<std::string> HelpersLines(const Terminal& terminal) {
  std::vector<std::string> lines;
  for (const std::string& row : Trimmed(terminal.Rows())) {
    if (row.substr(0, 3) == "-- ") lines.push_back(WithoutEcho(row));
  }
  return lines;
}

TEST_P(E2EStop, CtrlCSendsOneStopAndTheConvertersCodeComesBack) {
  // The converter takes a while to end after the stop, so that every press lands while it runs.
  auto terminal = StartLongRun(*sandbox, "on-stop exit 5 1500");
  for (int i = 0; i < row().count; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
    terminal->PressCtrlC();
  }
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 5);

  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.All("received"), std::vector<std::string>{expected::StopCommandHex()})
      << record.Dump();
  EXPECT_EQ(record.One("exit"), "5");
  // However often Ctrl+C is pressed, the stop is said once.
  EXPECT_EQ(HelpersLines(*terminal), std::vector<std::string>{StopRequestedLine(build())})
      << terminal->ScreenDump();
}

INSTANTIATE_TEST_SUITE_P(, E2EStop, OnEveryBuild(kPresses), CaseName<Presses>);

// ---------------------------------------------------------------------------------------------

// A stop that the converter obeys, in the log file: the stop's line, then the run's last line
// with the converter's own code, which says that a stop ended the run, and the caller gets that
// code. (A run that nothing stopped ends its log without those words: E2ELogFile's cases.)

struct Obeyed {
  const char* name;
  const char* onStop;  // the script's setup line
  int code;            // what the converter gives after the stop
};

const Obeyed kObeyed[] = {
    {"EndsWithZero", "on-stop exit 0", 0},
    {"TakesItsTimeAndGivesItsOwnCode", "on-stop exit 5 1500", 5},
};

class E2EStopInTheLogFile : public E2EWith<Obeyed> {};

TEST_P(E2EStopInTheLogFile, LastLineSaysTheRunWasStopped) {
  const std::string log = sandbox->Root() + "/run.log";
  auto terminal = StartLongRun(*sandbox, row().onStop, sandbox->ProgramPath(log));
  ASSERT_FALSE(HasFailure());
  terminal->PressCtrlC();
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), row().code) << terminal->ScreenDump();
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), std::to_string(row().code))
      << sandbox->ReadRecord().Dump();

  std::string content;
  ASSERT_TRUE(ReadFile(log, content)) << "no log file";
  std::vector<std::string> lines = Unstamped(content);
  for (std::string& line : lines) line = MaskRunTimes(line);
  EXPECT_EQ(lines, (std::vector<std::string>{StartedLine("Nightly Orders"), "Working",
                                             StopRequestedLine(build()),
                                             EndedLine(row().code, /* stopped */ true)}))
      << content;
  // The last line is whole, ended as the build ends its lines.
  const std::string lineEnd = build() == Build::Win32 ? "\r\n" : "\n";
  EXPECT_TRUE(content.size() >= lineEnd.size() &&
              content.compare(content.size() - lineEnd.size(), lineEnd.size(), lineEnd) == 0)
      << content;
}

INSTANTIATE_TEST_SUITE_P(, E2EStopInTheLogFile, OnEveryBuild(kObeyed), CaseName<Obeyed>);

// ---------------------------------------------------------------------------------------------

// A converter that does not answer the stop: one that reads it and goes on, and one that holds
// its command pipe open and never reads it. Either way it is terminated once the grace is
// over, not before and not much after, and the helper says so.

struct Unanswered {
  const char* name;
  const char* setup;  // the script's lines before its actions
  bool readsThePipe;  // whether the stop is read (and recorded) at all
};

const Unanswered kUnanswered[] = {
    {"Ignored", "on-stop ignore", true},
    // The "on-stop" line would end the run at once, if the stop were ever read.
    {"NeverRead", "command deaf\non-stop exit 5", false},
};

class E2EStopIgnored : public E2EWith<Unanswered> {};

TEST_P(E2EStopIgnored, ConverterIsTerminatedAfterTheGrace) {
  auto terminal = StartLongRun(*sandbox, row().setup);
  terminal->PressCtrlC();
  const auto pressed = std::chrono::steady_clock::now();
  ASSERT_TRUE(terminal->WaitForExit(
      std::chrono::duration_cast<std::chrono::seconds>(StopGrace(build())) + RunLimit(build())))
      << terminal->ScreenDump();
  const auto took = std::chrono::steady_clock::now() - pressed;
  // Not before the grace is over (a second of slack for the key press to arrive), and not
  // much after it: the grace is what the user is promised.
  EXPECT_GE(took, StopGrace(build()) - std::chrono::seconds(1))
      << "the converter was terminated before its grace was over, after " << Milliseconds(took);
  EXPECT_LE(took, StopGrace(build()) + kGraceMargin)
      << "the converter ran on well past its grace, for " << Milliseconds(took);
  // The code a terminated converter leaves: ERROR_CANCELLED on Windows (of which a shell sees
  // the low eight bits), 128 + SIGKILL natively.
  EXPECT_EQ(terminal->ExitCode(), build() == Build::Win32 ? ShellCode(1223) : 137);

  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("command-client"), 1u) << record.Dump();
  EXPECT_EQ(record.All("received"), row().readsThePipe
                                        ? std::vector<std::string>{expected::StopCommandHex()}
                                        : std::vector<std::string>{})
      << record.Dump();
  EXPECT_EQ(record.Count("exit"), 0u) << "the converter ended by itself:\n" << record.Dump();
  // The converter's line stays, with the helper's two lines after it: the stop taken, then the
  // termination once the grace was over. The next line wipes the percentage; what the screen
  // keeps of it and of the echo of the key press is the terminal's (and Wine's) own.
  std::vector<std::string> rows = Trimmed(terminal->Rows());
  for (std::string& row : rows) row = WithoutEcho(row);
  ASSERT_GE(rows.size(), 5u) << terminal->ScreenDump();
  EXPECT_EQ(rows[2].substr(0, 7), "Working") << terminal->ScreenDump();
  EXPECT_EQ(rows[2].find_first_not_of(" 10%^C", 7), std::string::npos) << terminal->ScreenDump();
  EXPECT_EQ(rows[3], StopRequestedLine(build())) << terminal->ScreenDump();
  EXPECT_EQ(rows[4], TerminatingLine(build())) << terminal->ScreenDump();
  for (size_t i = 5; i < rows.size(); ++i) EXPECT_EQ(rows[i], "") << terminal->ScreenDump();
}

INSTANTIATE_TEST_SUITE_P(, E2EStopIgnored, OnEveryBuild(kUnanswered), CaseName<Unanswered>);

}  // namespace
}  // namespace e2e
