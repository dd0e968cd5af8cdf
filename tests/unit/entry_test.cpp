#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "app.h"
#include "helper_texts.h"
#include "platform/control.h"
#include "platform/module.h"
#include "platform/process.h"
#include "platform/testing.h"
#include "session/converter_session.h"

namespace {

TEST(SessionName, Cases) {
  const struct {
    const char16_t* argument;
    const char16_t* expected;
  } cases[] = {
      {u"/Session:Orders", u"Orders"},
      {u"/Session:Nightly Orders", u"Nightly Orders"},
      {u"/Session: Orders", u" Orders"},
      {u"/Session:A/Session:B", u"A/Session:B"},
      {u"/session:Orders", u""},
      {u"/Session:", u""},
      {u"", u""},
      {u"Orders", u""},
      // The marker anywhere but at the start names no session.
      {u"x/Session:Orders", u""},
      {u"--/Session:Orders", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GetSessionName(c.argument), WString(c.expected)) << text::ToUtf8(c.argument);
  }
}

// The run log's first line: the date as year, month, day, and the time of day, each with its
// leading zeros. Day and month differ, so that swapping them shows.
TEST(RunLog, StartedTextGivesTheDateAndTimeInOrder) {
  platform::LocalTime now;
  now.year = 2026;
  now.month = 3;
  now.day = 4;
  now.hour = 5;
  now.minute = 6;
  now.second = 7;
  EXPECT_EQ(text::ToUtf8(RunStartedText(u"Nightly Orders", now)),
            "Session \"Nightly Orders\" started 2026-03-04 05:06:07.");
  now = platform::LocalTime{2026, 12, 31, 23, 59, 58};
  EXPECT_EQ(text::ToUtf8(RunStartedText(u"Z\u00fcrich", now)),
            "Session \"Z\xc3\xbcrich\" started 2026-12-31 23:59:58.");
}

// The run log's last line: the hours of the elapsed time go on past a day.
TEST(RunLog, EndedTextGivesTheCodeAndTheElapsedTime) {
  const struct {
    int32_t code;
    int64_t seconds;
    const char* expected;
  } cases[] = {
      {0, 0, "Exit code 0 after 0:00:00."},          {3, 59, "Exit code 3 after 0:00:59."},
      {124, 61, "Exit code 124 after 0:01:01."},     {-1, 3599, "Exit code -1 after 0:59:59."},
      {1460, 3600, "Exit code 1460 after 1:00:00."}, {0, 86399, "Exit code 0 after 23:59:59."},
      {0, 90061, "Exit code 0 after 25:01:01."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ToUtf8(RunEndedText(c.code, c.seconds)), c.expected) << c.seconds;
  }
  // A stopped run says so, whatever its code.
  EXPECT_EQ(text::ToUtf8(RunEndedText(0, 2, /* stopped */ true)),
            "Exit code 0 after 0:00:02, after a stop.");
  EXPECT_EQ(text::ToUtf8(RunEndedText(124, 3601, /* stopped */ true)),
            "Exit code 124 after 1:00:01, after a stop.");
}

TEST(Resources, TemplatesAreFilledWithTheBaseName) {
  EXPECT_EQ(LoadResourceString(IDS_BANNER), expected::kBannerTemplate);
  EXPECT_EQ(LoadResourceString(IDS_USAGE), expected::kUsageTemplate);
  EXPECT_EQ(LoadResourceString(105), u"");
  EXPECT_EQ(text::FormatOne(LoadResourceString(IDS_BANNER), kConverterBaseName),
            u"Tavrenwick command line helper.\r\n");
  EXPECT_EQ(text::ToUtf8(text::FormatOne(LoadResourceString(IDS_USAGE), kConverterBaseName)),
            expected::Filled(expected::kUsageTemplate));
}

// The usage names the program as the build's shell calls it: the string table's text, held
// exact by the checks of the Windows programs, on Windows; natively a text of the program's own.
TEST(Resources, UsageNamesTheProgramAsTheBuildsShellCallsIt) {
#ifdef _WIN32
  EXPECT_TRUE(platform::kWindowsIntroduction);
  EXPECT_EQ(UsageTemplate(), expected::kUsageTemplate);
#else
  EXPECT_FALSE(platform::kWindowsIntroduction);
  EXPECT_EQ(UsageTemplate(), expected::kNativeUsageTemplate);
#endif
  // The help is the usage without its complaint, and names the same program; natively, with no
  // banner before it, it starts with its "Usage:" line.
  const std::string help =
      text::ToUtf8(HelpText(text::FormatOne(UsageTemplate(), kConverterBaseName)));
  const std::vector<std::string> usage = expected::Lines(UsageTemplate().c_str());
  EXPECT_EQ(help.find(usage[0]), std::string::npos) << help;
  EXPECT_NE(help.find("\r\n" + usage.back() + "\r\n"), std::string::npos) << help;
  EXPECT_EQ(help.find("Usage:"), platform::kWindowsIntroduction ? 2u : 0u) << help;
}

TEST(Framework, InitialisationNeedsTheApplicationAndItsModule) {
  EXPECT_NE(AfxGetApp(), nullptr) << "the application object exists before the entry point";
  EXPECT_FALSE(AfxWinInit(nullptr, nullptr, u"x", 0));
  EXPECT_TRUE(AfxWinInit(platform::GetOwnModule(), nullptr, u"prog /Session:x", 0));
  EXPECT_EQ(AfxGetApp()->m_strCmdLine, u"prog /Session:x");
}

TEST(ControlHandler, ClosingTheConsoleBeforeAnyRunReturnsAtOnce) {
  // No run has started, so there is no stop to pass on: the process may end at once. The
  // handler would otherwise hold the close up for the four seconds it waits at most.
  ASSERT_EQ(theSession.m_bStopRequested.load(), 0) << "a case before this one left a request";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Close));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  theSession.m_bStopRequested.store(0);
  theSession.m_bCloseRequested.store(0);
}

TEST(ControlHandler, EveryEventBecomesAStopRequest) {
  for (const auto event : {platform::ControlEvent::Interrupt, platform::ControlEvent::Break}) {
    theSession.m_bStopRequested.store(0);
    theSession.m_bStopSettled.store(1);
    EXPECT_TRUE(ConsoleCtrlHandler(event));
    EXPECT_EQ(theSession.m_bStopRequested.load(), 1);
    EXPECT_EQ(theSession.m_bCloseRequested.load(), 0);
  }
  theSession.m_bStopRequested.store(0);
}

TEST(ControlHandler, SystemEventsMapToTheHelpersOwnOrAreLeftToTheSystem) {
  using platform::ControlEvent;
  const struct {
    uint32_t systemEvent;
    bool handled;
    ControlEvent event;
  } cases[] = {
#ifdef _WIN32
      {CTRL_C_EVENT, true, ControlEvent::Interrupt},
      {CTRL_BREAK_EVENT, true, ControlEvent::Break},
      {CTRL_CLOSE_EVENT, true, ControlEvent::Close},
      {CTRL_LOGOFF_EVENT, false, ControlEvent::Interrupt},
      {CTRL_SHUTDOWN_EVENT, false, ControlEvent::Interrupt},
      {3, false, ControlEvent::Interrupt},
      {0xFFFFFFFFu, false, ControlEvent::Interrupt},
#else
      // No signal is a Close: its handler would have to wait inside a signal handler.
      {SIGINT, true, ControlEvent::Interrupt},   {SIGQUIT, true, ControlEvent::Break},
      {SIGHUP, true, ControlEvent::Interrupt},   {SIGTERM, true, ControlEvent::Interrupt},
      {SIGUSR1, false, ControlEvent::Interrupt}, {SIGCHLD, false, ControlEvent::Interrupt},
      {SIGPIPE, false, ControlEvent::Interrupt},
#endif
  };
  for (const auto& c : cases) {
    // Starts as another event, so that a mapping that leaves it untouched shows.
    ControlEvent event =
        c.event == ControlEvent::Close ? ControlEvent::Interrupt : ControlEvent::Close;
    EXPECT_EQ(platform::MapSystemControl(c.systemEvent, event), c.handled) << c.systemEvent;
    if (c.handled) {
      EXPECT_EQ(event, c.event) << c.systemEvent;
    }
  }
}

#ifndef _WIN32
// Natively a run that a stop ended before its converter started exits as a shell reports a
// program that the stop signal ended: with 128 + the number of the first one that came, however
// many follow it.
TEST(ControlHandler, FirstStopSignalGivesTheExitCode) {
  static std::atomic<int> handled{0};
  ASSERT_TRUE(platform::InstallControlHandler([](platform::ControlEvent) {
    handled.fetch_add(1);
    return true;
  }));
  const struct {
    const char* name;
    std::vector<int> signals;
    int32_t code;
  } cases[] = {
      {"none: as Ctrl+C", {}, 130},
      {"SIGINT", {SIGINT}, 130},
      {"SIGTERM", {SIGTERM}, 143},
      {"SIGHUP", {SIGHUP}, 129},
      {"SIGQUIT", {SIGQUIT}, 131},
      {"SIGHUP, then SIGTERM and SIGINT", {SIGHUP, SIGTERM, SIGINT}, 129},
      {"SIGTERM twice, then SIGINT", {SIGTERM, SIGTERM, SIGINT}, 143},
  };
  for (const auto& c : cases) {
    platform::ForgetStopSignalForTesting();
    handled.store(0);
    for (const int signal : c.signals) ASSERT_EQ(std::raise(signal), 0) << c.name;
    EXPECT_EQ(handled.load(), static_cast<int>(c.signals.size())) << c.name;
    EXPECT_EQ(platform::ControlExitCode(), c.code) << c.name;
  }
  platform::ForgetStopSignalForTesting();
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) std::signal(signal, SIG_DFL);
}
#else
TEST(ControlHandler, EveryEventEndsARunBeforeItsStartWithControlCExit) {
  EXPECT_EQ(platform::ControlExitCode(), -1073741510);
  EXPECT_EQ(WString(platform::kControlExitCodesText), platform::ExitCodeText(-1073741510));
}
#endif

TEST(ControlHandler, ClosingTheConsoleWaitsUntilTheStopHasGoneOut) {
  // Windows ends the process as soon as the handler returns from the close event; the handler
  // must not return before the worker has passed the stop on.
  theSession.m_bStopRequested.store(0);
  theSession.m_bStopSettled.store(0);
  std::atomic<bool> returned{false};
  std::thread handler([&] {
    EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Close));
    returned.store(true);
  });
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (theSession.m_bStopRequested.load() == 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(theSession.m_bStopRequested.load(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load()) << "returned before the stop was settled";
  // The worker learns that the console is going, so that it frees a converter it has told to
  // stop before the handler lets the process end.
  EXPECT_EQ(theSession.m_bCloseRequested.load(), 1);
  theSession.m_bStopSettled.store(1);
  handler.join();
  EXPECT_TRUE(returned.load());
  theSession.m_bStopRequested.store(0);
  theSession.m_bCloseRequested.store(0);
}

TEST(ControlHandler, ClosingTheConsoleGivesUpWithinTheTimeWindowsAllows) {
  // Nothing settles the stop here. Windows ends the process five seconds after the close event
  // whatever the handler does; a handler still waiting then has lost its chance to return.
  theSession.m_bStopRequested.store(0);
  theSession.m_bStopSettled.store(0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Close));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  theSession.m_bStopSettled.store(1);
  theSession.m_bStopRequested.store(0);
  theSession.m_bCloseRequested.store(0);
}

TEST(ControlHandler, CtrlCReturnsAtOnceEvenWhileAStopIsPending) {
  theSession.m_bStopRequested.store(0);
  theSession.m_bStopSettled.store(0);
  // Nothing would ever settle the stop here: only the close event may wait for it.
  EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Interrupt));
  EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Break));
  EXPECT_EQ(theSession.m_bStopRequested.load(), 1);
  theSession.m_bStopSettled.store(1);
  theSession.m_bStopRequested.store(0);
}

}  // namespace
