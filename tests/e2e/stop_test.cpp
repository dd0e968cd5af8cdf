// Ctrl+C pressed on the terminal's keyboard during a run: one "<STOP>" to the converter, and
// the converter's own exit code; a converter that ignores it is ended after its grace.

#include <thread>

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
std::unique_ptr<Terminal> StartLongRun(Sandbox& sandbox, const std::string& onStop) {
  sandbox.SetUpSession("Nightly Orders",
                       onStop + "\noperation Working\nprogress 10\npause 120000\nexit 9\n");
  auto terminal = sandbox.StartInTerminal({"/Session:Nightly Orders"});
  EXPECT_TRUE(sandbox.WaitForReady(RunLimit(sandbox.build())))
      << "the converter did not make its command pipe\n"
      << terminal->ScreenDump();
  EXPECT_TRUE(terminal->WaitForText("Working", RunLimit(sandbox.build())))
      << terminal->ScreenDump();
  return terminal;
}

void ExpectNoErrorLine(const Terminal& terminal) {
  for (const std::string& row : terminal.Rows()) {
    EXPECT_NE(row.substr(0, 3), "-- ") << terminal.ScreenDump();
  }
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
  ExpectNoErrorLine(*terminal);
}

INSTANTIATE_TEST_SUITE_P(, E2EStop, OnEveryBuild(kPresses), CaseName<Presses>);

// ---------------------------------------------------------------------------------------------

class E2EStopIgnored : public E2E {};

TEST_P(E2EStopIgnored, ConverterIsTerminatedAfterTheGrace) {
  auto terminal = StartLongRun(*sandbox, "on-stop ignore");
  terminal->PressCtrlC();
  const auto pressed = std::chrono::steady_clock::now();
  // Twenty seconds of grace, then the termination.
  ASSERT_TRUE(terminal->WaitForExit(std::chrono::seconds(20) + RunLimit(build())))
      << terminal->ScreenDump();
  // Not before the grace is over; a second of slack for the key press to arrive.
  EXPECT_GE(std::chrono::steady_clock::now() - pressed, std::chrono::seconds(19))
      << "the converter was terminated before its grace was over";
  // The code a terminated converter leaves: ERROR_CANCELLED on Windows (of which a shell sees
  // the low eight bits), 128 + SIGKILL natively.
  EXPECT_EQ(terminal->ExitCode(), build() == Build::Win32 ? ShellCode(1223) : 137);

  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.All("received"), std::vector<std::string>{expected::StopCommandHex()})
      << record.Dump();
  EXPECT_EQ(record.Count("exit"), 0u) << "the converter ended by itself:\n" << record.Dump();
  ExpectNoErrorLine(*terminal);
}

INSTANTIATE_TEST_SUITE_P(, E2EStopIgnored, EveryBuild(), BuildParamName);

}  // namespace
}  // namespace e2e
