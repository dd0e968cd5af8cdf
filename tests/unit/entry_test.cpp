#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <csignal>
#endif

#include <atomic>
#include <chrono>
#include <thread>

#include "app.h"
#include "helper_texts.h"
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

TEST(Resources, TemplatesAreFilledWithTheBaseName) {
  EXPECT_EQ(LoadResourceString(IDS_BANNER), expected::kBannerTemplate);
  EXPECT_EQ(LoadResourceString(IDS_USAGE), expected::kUsageTemplate);
  EXPECT_EQ(LoadResourceString(105), u"");
  EXPECT_EQ(text::FormatOne(LoadResourceString(IDS_BANNER), kConverterBaseName),
            u"Tavrenwick command line helper.\r\n");
  EXPECT_EQ(text::ToUtf8(text::FormatOne(LoadResourceString(IDS_USAGE), kConverterBaseName)),
            expected::Filled(expected::kUsageTemplate));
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
