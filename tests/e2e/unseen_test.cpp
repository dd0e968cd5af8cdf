// Once the helper has started a converter, the converter does not run on unseen: not when the
// helper cannot talk to it, and not when the helper itself is killed. And the ways to stop a
// run other than Ctrl+C stop it the same way.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "harness.h"
#include "stop_command.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// Waits until the converter of the home folder runs (it may still be starting).
bool WaitForConverter(const Sandbox& sandbox, const std::string& home, seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (sandbox.RunningConverters(home).empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// A helper that is killed outright takes its converter along.

class E2EHelperKilled : public E2E {};

TEST_P(E2EHelperKilled, ItsConverterDoesNotRunOn) {
  const std::string home =
      sandbox->SetUpSession("Orders", "operation Working\npause 120000\nexit 9\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(sandbox->WaitForReady(RunLimit(build()))) << terminal->ScreenDump();
  ASSERT_TRUE(terminal->WaitForText("Working", RunLimit(build()))) << terminal->ScreenDump();
  ASSERT_TRUE(WaitForConverter(*sandbox, home, RunLimit(build())));

  ASSERT_TRUE(sandbox->KillHelperOutright()) << terminal->ScreenDump();
  // It goes at once; the limit is against a hang only.
  EXPECT_TRUE(sandbox->WaitUntilNoConverterRuns(home, seconds(10)))
      << "the converter runs on after its helper was killed";
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("exit"), 0u) << "the converter ended by itself:\n" << record.Dump();
  EXPECT_EQ(record.Count("received"), 0u) << record.Dump();
}

INSTANTIATE_TEST_SUITE_P(, E2EHelperKilled, EveryBuild(), BuildParamName);

// ---------------------------------------------------------------------------------------------
// A converter whose command pipe turns out unusable (a byte-type pipe) is watched to its end.

class E2EUnusableCommandPipe : public E2E {};

TEST_P(E2EUnusableCommandPipe, ConverterIsWatchedToItsEndAndTheCodeIsTheFailures) {
  const std::string home = sandbox->SetUpSession(
      "Orders", "command bytes\noperation Working\npause 1500\noperation Still watched\n" +
                    std::string(kLetHelperRead) + "exit 4\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  // The error line comes as the helper opens the pipe, at about the moment of "Working".
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_EQ(lines.size(), 5u) << outcome.output;
  EXPECT_EQ(lines[3], "Still watched") << outcome.output;
  EXPECT_NE(outcome.output.find("\n-- Error creating command pipe"), std::string::npos)
      << outcome.output;
  // The run's code is the failure's; the converter's own follows, so that it is not lost.
  EXPECT_EQ(lines[4], "-- The converter ended with exit code 4.") << outcome.output;
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), "4") << "the converter ran to its own end";
  EXPECT_TRUE(sandbox->RunningConverters(home).empty());
}

// Ctrl+C comes while the helper is still connecting; then the pipe turns out unusable. There is
// no pipe to ask the converter through, so it is ended when the grace since Ctrl+C is over, and
// not before.
TEST_P(E2EUnusableCommandPipe, StopRequestedWhileConnectingEndsTheConverterAfterTheGrace) {
  const std::string home = sandbox->SetUpSession(
      "Orders",
      "command bytes\ncommand late 2500\non-stop exit 5\noperation Working\npause 3500\n"
      "operation Still watched\npause 120000\nexit 9\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForText("Working", RunLimit(build()))) << terminal->ScreenDump();
  ASSERT_FALSE(sandbox->WaitForReady(seconds(0))) << "the pipe came before Ctrl+C";
  terminal->PressCtrlC();
  const auto pressed = Clock::now();
  ASSERT_TRUE(terminal->WaitForText("-- Error creating command pipe", RunLimit(build())))
      << terminal->ScreenDump();
  ASSERT_TRUE(terminal->WaitForText("Still watched", RunLimit(build()))) << terminal->ScreenDump();
  ASSERT_TRUE(terminal->WaitForExit(std::chrono::duration_cast<seconds>(StopGrace(build())) +
                                    RunLimit(build())))
      << terminal->ScreenDump();
  const auto took = Clock::now() - pressed;
  EXPECT_EQ(terminal->ExitCode(), ShellCode(-1));
  EXPECT_GE(took, StopGrace(build()) - seconds(1))
      << "the converter was ended before its grace was over, after " << Milliseconds(took);
  EXPECT_LE(took, StopGrace(build()) + kGraceMargin)
      << "the converter ran on well past its grace, for " << Milliseconds(took);
  EXPECT_TRUE(sandbox->RunningConverters(home).empty()) << "the converter runs on";
  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("exit"), 0u) << "the converter ended by itself:\n" << record.Dump();
  // The stop is said once, however many tries of the pipe it waited through.
  const std::vector<std::string> rows = terminal->Rows();
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(),
                          [](const std::string& row) {
                            return row.find("-- Stop requested") != std::string::npos;
                          }),
            1)
      << terminal->ScreenDump();
}

INSTANTIATE_TEST_SUITE_P(, E2EUnusableCommandPipe, EveryBuild(), BuildParamName);

// ---------------------------------------------------------------------------------------------
// Natively SIGTERM and SIGHUP ask for a stop exactly like Ctrl+C. Windows has no such signals.

struct StopSignal {
  const char* name;
  int number;
};

const StopSignal kStopSignals[] = {{"Sigterm", SIGTERM}, {"Sighup", SIGHUP}};

class E2EStopSignal : public E2EWith<StopSignal> {};

TEST_P(E2EStopSignal, StopsTheConverterLikeCtrlC) {
  sandbox->SetUpSession("Orders", "on-stop exit 5 300\noperation Working\npause 120000\nexit 9\n");
  Outcome outcome;
  std::thread run([&] { outcome = sandbox->RunRedirected({"/Session:Orders"}); });
  const bool ready = sandbox->WaitForReady(RunLimit(build()));
  const int helper = sandbox->HelperOfConverter();
  const bool sent = ready && helper > 1 && ::kill(helper, row().number) == 0;
  run.join();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(sent) << "helper " << helper;
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 5);
  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.All("received"), std::vector<std::string>{expected::StopCommandHex()})
      << record.Dump();
  EXPECT_EQ(record.One("exit"), "5");
  // The redirected output says that the stop was taken, once.
  const std::vector<std::string> lines = SplitLines(outcome.output);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), StopRequestedLine(build())), 1)
      << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(, E2EStopSignal, OnBuilds({Build::Native}, kStopSignals),
                         CaseName<StopSignal>);

// ---------------------------------------------------------------------------------------------
// The console is closed while a converter that has been told to stop is still finishing: it is
// not cut short. On Windows the helper's end would otherwise take it along; natively the helper
// outlives the hang-up and waits for it.

class E2EConsoleClosedAfterStop : public E2E {};

TEST_P(E2EConsoleClosedAfterStop, ConverterFinishesItsStop) {
  if (build() == Build::Win32) {
    GTEST_SKIP() << "Wine ends a console program whose terminal hangs up without sending it "
                    "CTRL_CLOSE_EVENT, so the close handler never runs: under Wine this is a "
                    "helper killed outright (see E2EHelperKilled)";
  }
  const std::string home = sandbox->SetUpSession(
      "Orders", "on-stop exit 5 3000\noperation Working\npause 120000\nexit 9\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(sandbox->WaitForReady(RunLimit(build()))) << terminal->ScreenDump();
  ASSERT_TRUE(terminal->WaitForText("Working", RunLimit(build()))) << terminal->ScreenDump();
  terminal->PressCtrlC();
  // Once the converter has the stop, the console goes.
  const auto deadline = Clock::now() + RunLimit(build());
  while (sandbox->ReadRecord().Count("received") == 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(sandbox->ReadRecord().Count("received"), 1u) << sandbox->ReadRecord().Dump();
  terminal->HangUp();

  const auto end = Clock::now() + RunLimit(build());
  while (sandbox->ReadRecord().Count("exit") == 0 && Clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(sandbox->ReadRecord().All("exit"), std::vector<std::string>{"5"})
      << "the converter did not finish its stop:\n"
      << sandbox->ReadRecord().Dump();
  EXPECT_TRUE(sandbox->WaitUntilNoConverterRuns(home, seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(, E2EConsoleClosedAfterStop, EveryBuild(), BuildParamName);

// ---------------------------------------------------------------------------------------------
// A log reader that goes away early costs nothing: the converter runs to its end and its code
// comes back.

class E2ELogReaderGone : public E2E {};

TEST_P(E2ELogReaderGone, ConvertersCodeStillComesBack) {
  sandbox->SetUpSession("Orders", "operation First\nflood 2000\noperation Last\n" +
                                      std::string(kLetHelperRead) + "exit 6\n");
  RunOptions options;
  options.outputFilter = "head -c1";
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 6);
  EXPECT_EQ(outcome.output, "T");
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), "6");
}

INSTANTIATE_TEST_SUITE_P(, E2ELogReaderGone, EveryBuild(), BuildParamName);

}  // namespace
}  // namespace e2e
