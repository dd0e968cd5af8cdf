// A stop that comes while the run is still starting (here while its log file, on a share that
// answers slowly, takes seconds to open) is not dropped: the converter is not started, the run
// says so, on a console too, and ends with the code a program that the stop ended gets. The
// slow share is a library preloaded into the helper (slow_log_file.h), so these cases are
// native; the Windows build's code is the unit cases'.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "harness.h"
#include "helper_texts.h"
#include "log_stamp.h"
#include "slow_log_file.h"

namespace e2e {
namespace {

// A session that would take seconds, and says so at its end, if it ran.
const char kWholeSession[] =
    "operation Working\npause 4000\noperation Finished the whole session\nexit 0\n";

// The log file's lines without the time in front of each.
std::vector<std::string> LogFileLines(const std::string& path) {
  std::string content;
  EXPECT_TRUE(ReadFile(path, content)) << "no log file at " << path;
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(MaskRunTimes(content))) {
    lines.push_back(log_stamp::Split(line).text);
  }
  return lines;
}

struct EarlySignals {
  const char* name;
  std::vector<int> signals;  // sent in this order while the log file opens
  int code;                  // 128 + the first of them
};

const EarlySignals kEarlySignals[] = {
    {"Sigterm", {SIGTERM}, 143},
    {"Sigint", {SIGINT}, 130},
    {"SighupThenSigterm", {SIGHUP, SIGTERM}, 129},
};

class E2EStopBeforeStart : public E2EWith<EarlySignals> {};

TEST_P(E2EStopBeforeStart, ConverterIsNotStartedAndTheCodeIsTheFirstSignals) {
  SlowLogFile slow(*sandbox, "Orders", kWholeSession);
  Outcome outcome;
  std::thread run([&] { outcome = sandbox->RunRedirected({"/Session:Orders"}, slow.Options()); });
  const int helper = slow.HelperInOpen(RunLimit(build()));
  bool sent = helper > 1;
  for (const int signal : row().signals) {
    if (signal != row().signals.front()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    sent = sent && ::kill(helper, signal) == 0;
  }
  run.join();
  ASSERT_TRUE(sent) << "helper " << helper << "\n" << outcome.log;
  ASSERT_TRUE(outcome.finished) << outcome.log;
  EXPECT_EQ(outcome.exitCode, row().code) << outcome.log;
  EXPECT_EQ(outcome.output,
            LogText(build(), {"Tavrenwick command line helper.", expected::kStopBeforeStartLine}))
      << outcome.log;
  EXPECT_FALSE(sandbox->RecordExists()) << "the converter was started:\n"
                                        << sandbox->ReadRecord().Dump();
  // The log file, once open, gets the run's whole record, its last line with the same code.
  EXPECT_EQ(LogFileLines(slow.Log()),
            (std::vector<std::string>{StartedLine("Orders"), expected::kStopBeforeStartLine,
                                      EndedLine(row().code, /* stopped */ true)}));
}

INSTANTIATE_TEST_SUITE_P(, E2EStopBeforeStart, OnBuilds({Build::Native}, kEarlySignals),
                         CaseName<EarlySignals>);

// Ctrl+C pressed on a terminal while the run starts: the person who pressed it sees why nothing
// ran, and the prompt comes back on a line of its own.
class E2EStopBeforeStartOnATerminal : public E2E {};

TEST_P(E2EStopBeforeStartOnATerminal, SaysWhyNothingRan) {
  SlowLogFile slow(*sandbox, "Orders", kWholeSession);
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"}, slow.Options());
  ASSERT_GT(slow.HelperInOpen(RunLimit(build())), 1) << terminal->ScreenDump();
  terminal->PressCtrlC();
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 130) << terminal->ScreenDump();
  // The terminal itself echoes the key press where the cursor stands at that moment.
  std::vector<std::string> rows = Trimmed(terminal->Rows());
  for (std::string& row : rows) {
    for (size_t echo = row.find("^C"); echo != std::string::npos; echo = row.find("^C")) {
      row.erase(echo, 2);
    }
  }
  rows = Trimmed(rows);
  std::vector<std::string> expected = {"Tavrenwick command line helper.", "",
                                       expected::kStopBeforeStartLine};
  expected.resize(std::max(rows.size(), expected.size()));
  EXPECT_EQ(rows, expected) << terminal->ScreenDump();
  EXPECT_EQ(terminal->Cursor(), std::make_pair(0, 3)) << terminal->ScreenDump();
  EXPECT_FALSE(sandbox->RecordExists()) << sandbox->ReadRecord().Dump();
}

INSTANTIATE_TEST_SUITE_P(, E2EStopBeforeStartOnATerminal, ::testing::Values(Build::Native),
                         BuildParamName);

}  // namespace
}  // namespace e2e
