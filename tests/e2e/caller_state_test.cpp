// What the helper's caller set up before the start, and that the helper must keep: stop signals
// that the caller set to be ignored (nohup, a background job of a shell without job control),
// and a standard output that the caller or an earlier program left non-blocking. Native only:
// Windows has neither.

#include <signal.h>

#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// A converter that answers a stop with 5 and otherwise ends with 0 after a few seconds.
const char kStoppableScript[] = "on-stop exit 5\noperation Working\npause 3000\nexit 0\n";

// One way of starting the helper, and the signal that then reaches it while it runs.
struct SignalAtStart {
  const char* name;
  std::vector<std::string> launcher;
  std::vector<int> ignoredSignals;
  int sent;
  bool stops;  // whether the signal must stop the converter
};

// The shell runs the helper as a background job and waits for it: without job control, the
// job starts with SIGINT and SIGQUIT ignored.
const std::vector<std::string> kBackgroundJob = {"/bin/sh", "-c", "\"$0\" \"$@\" & wait $!"};

std::vector<SignalAtStart> SignalsAtStart() {
  return {
      {"HangUpUnderNohupIsIgnored", {"nohup"}, {}, SIGHUP, false},
      {"InterruptToABackgroundJobIsIgnored", kBackgroundJob, {}, SIGINT, false},
      {"QuitToABackgroundJobIsIgnored", kBackgroundJob, {}, SIGQUIT, false},
      {"IgnoredTerminateIsIgnored", {}, {SIGTERM}, SIGTERM, false},
      // The signals that were not ignored stop the converter as ever.
      {"TerminateToABackgroundJobStops", kBackgroundJob, {}, SIGTERM, true},
      {"HangUpUnderNohupThatIgnoresOnlyItStillLetsInterruptStop", {"nohup"}, {}, SIGINT, true},
      {"HangUpStopsWhenNotIgnored", {}, {}, SIGHUP, true},
  };
}

class E2ESignalAtStart : public E2EWith<SignalAtStart> {};

TEST_P(E2ESignalAtStart, IgnoredStopSignalStaysIgnored) {
  sandbox->SetUpSession("Orders", kStoppableScript);
  RunOptions options;
  options.launcher = row().launcher;
  options.ignoredSignals = row().ignoredSignals;
  bool signalled = false;
  std::thread caller([&] {
    if (!sandbox->WaitForReady(RunLimit(build()))) return;
    const int helper = sandbox->HelperOfConverter();
    signalled = helper > 1 && ::kill(helper, row().sent) == 0;
  });
  const Outcome outcome =
      sandbox->RunCommandRedirected(sandbox->HelperCommand({"/Session:Orders"}, options), options);
  caller.join();
  ASSERT_TRUE(signalled) << "the helper could not be found or signalled";
  ASSERT_TRUE(outcome.finished);
  const Record record = sandbox->ReadRecord();
  if (row().stops) {
    EXPECT_EQ(outcome.exitCode, 5) << outcome.output;
    EXPECT_EQ(record.Count("received"), 1u) << record.Dump();
  } else {
    EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
    EXPECT_EQ(record.Count("received"), 0u) << "the converter was told to stop:\n" << record.Dump();
  }
  // Nothing of the helper's own but the first and last line of the run, and the stop's line
  // when the signal stopped it.
  const std::vector<std::string> lines = SplitLines(MaskRunTimes(outcome.output));
  ASSERT_GE(lines.size(), 3u) << outcome.output;
  EXPECT_EQ(lines[1], StartedLine("Orders")) << outcome.output;
  EXPECT_EQ(lines.back(), EndedLine(outcome.exitCode, row().stops)) << outcome.output;
  std::vector<std::string> helpers;
  for (size_t i = 2; i + 1 < lines.size(); ++i) {
    if (lines[i].substr(0, 3) == "-- ") helpers.push_back(lines[i]);
  }
  EXPECT_EQ(helpers, row().stops ? std::vector<std::string>{StopRequestedLine(build())}
                                 : std::vector<std::string>{})
      << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(, E2ESignalAtStart, OnBuilds({Build::Native}, SignalsAtStart()),
                         CaseName<SignalAtStart>);

// ---------------------------------------------------------------------------------------------
// Standard output left non-blocking (the flag belongs to the pipe's open file, which the caller
// shares), and a reader that takes nothing for a few seconds: every line still arrives, in
// order.

class E2ENonBlockingOutput : public E2E {};

constexpr int kFloodMessages = 20000;

TEST_P(E2ENonBlockingOutput, SlowReaderGetsEveryLine) {
  sandbox->SetUpSession(
      "Orders", "flood " + std::to_string(kFloodMessages) + "\n" + kLetHelperRead + "exit 0\n");
  RunOptions options;
  options.launcher = {"perl", "-MFcntl", "-e",
                      "fcntl(STDOUT, F_SETFL, fcntl(STDOUT, F_GETFL, 0) | O_NONBLOCK) or die $!;"
                      " exec @ARGV or die $!"};
  options.outputFilter = "{ sleep 3; cat; }";
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.errors;
  std::vector<std::string> expected = {"Tavrenwick command line helper."};
  for (int i = 1; i < kFloodMessages; i += 2) expected.push_back("Row block " + std::to_string(i));
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_EQ(lines.size(), expected.size()) << "lines lost or added";
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(lines[i], expected[i]) << "line " << i;
}

INSTANTIATE_TEST_SUITE_P(, E2ENonBlockingOutput, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
