// What the converter starts of its own: a report viewer or a service that runs on after a
// converter that ended by itself is the user's, and must outlive the helper; what a converter
// that the helper ended by force started goes with it, and so does the real converter behind a
// wrapper script that does not exec it.

#include <sys/stat.h>

#include <thread>

#include "harness.h"

namespace e2e {
namespace {

struct LeftRunning {
  const char* name;
  // The script after its setup lines and the "leave" line.
  const char* setup;
  const char* actions;
  // The copy that the converter leaves behind writes its marker this long after its start:
  // after the helper's end, and for a terminated converter after the grace as well.
  int markerDelayMilliseconds;
  bool pressCtrlC;
  int nativeCode;
  int win32Code;
  bool outlives;  // whether the copy must write its marker
};

const LeftRunning kLeftRunning[] = {
    {"ConverterThatEndsByItself", "", "exit 0\n", 4000, false, 0, 0, true},
    {"ConverterThatObeysTheStop", "on-stop exit 5\n", "operation Working\npause 60000\nexit 9\n",
     4000, true, 5, 5, true},
    // Deaf to the stop: terminated once the grace is over.
    {"ConverterTerminatedAfterTheGrace", "command deaf\n",
     "operation Working\npause 120000\nexit 9\n", 60000, true, 137, ShellCode(1223), false},
};

class E2ELeftRunning : public E2EWith<LeftRunning> {};

TEST_P(E2ELeftRunning, WhatTheConverterStartedOutlivesOnlyAnEndOfItsOwn) {
  const std::string marker = sandbox->Root() + "/left behind.txt";
  const std::string home =
      sandbox->SetUpSession("Orders", std::string(row().setup) + "leave " +
                                          std::to_string(row().markerDelayMilliseconds) + " " +
                                          sandbox->ProgramPath(marker) + "\n" + row().actions);
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  if (row().pressCtrlC) {
    ASSERT_TRUE(terminal->WaitForText("Working", RunLimit(build()))) << terminal->ScreenDump();
    terminal->PressCtrlC();
  }
  ASSERT_TRUE(terminal->WaitForExit(std::chrono::seconds(20) + RunLimit(build())))
      << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), build() == Build::Native ? row().nativeCode : row().win32Code)
      << terminal->ScreenDump();

  if (row().outlives) {
    // The copy was started before the converter's end and writes its marker seconds later,
    // after the helper has gone.
    const auto deadline = std::chrono::steady_clock::now() + RunLimit(build());
    std::string content;
    while (!ReadFile(marker, content) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(content, "left behind\n") << "what the converter started was ended with the helper";
  } else {
    EXPECT_TRUE(sandbox->WaitUntilNoConverterRuns(home, std::chrono::seconds(10)))
        << "what the converter started runs on after its termination";
    std::string content;
    EXPECT_FALSE(ReadFile(marker, content));
  }
}

INSTANTIATE_TEST_SUITE_P(, E2ELeftRunning, OnEveryBuild(kLeftRunning), CaseName<LeftRunning>);

// ---------------------------------------------------------------------------------------------
// Natively a converter is often installed behind a shell script that runs it without exec; the
// helper's termination must reach the real converter, not only the shell.

class E2EWrapperScript : public E2E {};

TEST_P(E2EWrapperScript, TerminationAfterTheGraceEndsTheRealConverter) {
  const std::string home = sandbox->SetUpSession("Orders", "exit 9\n");
  const std::string real = sandbox->InstallConverter("Converter Home/real");
  sandbox->AddSession(real, "Orders", "command deaf\noperation Working\npause 120000\nexit 9\n");
  const std::string wrapper = home + "/" + ConverterFileName(build());
  WriteFile(wrapper, "#!/bin/sh\n\"$(dirname \"$0\")/real/Tavrenwick\" \"$@\"\nexit $?\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);

  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForText("Working", RunLimit(build()))) << terminal->ScreenDump();
  ASSERT_EQ(sandbox->RunningConverters(real).size(), 1u);
  terminal->PressCtrlC();
  ASSERT_TRUE(terminal->WaitForExit(std::chrono::seconds(20) + RunLimit(build())))
      << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 137) << terminal->ScreenDump();
  EXPECT_TRUE(sandbox->WaitUntilNoConverterRuns(real, std::chrono::seconds(10)))
      << "the real converter runs on after the termination";
}

INSTANTIATE_TEST_SUITE_P(, E2EWrapperScript, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
