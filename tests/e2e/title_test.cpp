// On a console the title names the run, with the last percentage in front of it once there is
// one, and the title the console had before comes back when the run is over. tmux shows the
// title as the pane's; under Wine the console's title reaches the terminal the same way.

#include <thread>

#include "harness.h"

namespace e2e {
namespace {

class E2ETitle : public E2E {};

// Waits until the pane's title is the one given; false when it is not within the limit.
bool WaitForTitle(const Terminal& terminal, const std::string& title, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (terminal.Title() == title) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return terminal.Title() == title;
}

TEST_P(E2ETitle, ShowsTheRunAndItsPercentageAndPutsTheOldTitleBack) {
  sandbox->SetUpSession("Nightly Orders",
                        "operation Working\npause 2000\nprogress 42\npause 2000\nexit 0\n");
  RunOptions options;
  options.terminalSetup = "printf '\\033]2;Before the run\\007'";
  auto terminal = sandbox->StartInTerminal({"/Session:Nightly Orders"}, options);
  // Without the run's title the rest has nothing to wait for; the terminal tells why when it goes.
  ASSERT_TRUE(WaitForTitle(*terminal, "Tavrenwick_Cons: Nightly Orders", RunLimit(build())))
      << terminal->Title();
  EXPECT_TRUE(WaitForTitle(*terminal, "[42%] Tavrenwick_Cons: Nightly Orders", RunLimit(build())))
      << terminal->Title();
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 0);
  // The title the console had comes back. Natively that is the terminal's, from its title
  // stack. Wine's console knows nothing of the title the terminal had: it starts without one,
  // and that is what the Windows build reads before the run and puts back after it.
  const std::string before = build() == Build::Native ? "Before the run" : "";
  EXPECT_TRUE(WaitForTitle(*terminal, before, std::chrono::seconds(5)))
      << "\"" << terminal->Title() << "\"";
  // The percentage keeps its place on the screen.
  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  ASSERT_GE(rows.size(), 3u) << terminal->ScreenDump();
  EXPECT_EQ(rows[2], "Working" + std::string(68, ' ') + "42%") << terminal->ScreenDump();
}

INSTANTIATE_TEST_SUITE_P(, E2ETitle, EveryBuild(), BuildParamName);

}  // namespace
}  // namespace e2e
