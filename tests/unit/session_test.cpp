// The status listener and the converter process worker, driven through a session record of
// their own against the stand-in converter.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "call_log.h"
#include "helper_texts.h"
#include "log_stamp.h"
#include "output/console_writer.h"
#include "platform/common/following_console.h"
#include "platform/pipe_namespace.h"
#include "platform/process.h"
#include "platform/status_pipe.h"
#include "platform/testing.h"
#include "platform/thread.h"
#include "raw_pipes.h"
#include "screen_model.h"
#include "session/converter_process.h"
#include "session/converter_session.h"
#include "session/protocol.h"
#include "session/status_listener.h"
#include "stop_command.h"
#include "system_codes.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

using namespace std::chrono_literals;

// A folder of the build machine as the platform's programs name it (Z:\\... under Wine).
std::string ProgramPath(std::string dir) {
#ifdef _WIN32
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  dir = "Z:" + dir;
#endif
  return dir;
}

// The build's folder of programs, as the platform names it.
std::string BinDir() { return ProgramPath(TAVRENWICK_BIN_DIR); }

#ifdef _WIN32
const char kConverterFile[] = "Tavrenwick.exe";
#else
const char kConverterFile[] = "Tavrenwick";
#endif

std::string Separator() {
#ifdef _WIN32
  return "\\";
#else
  return "/";
#endif
}

void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

bool Exists(const std::string& path) { return std::ifstream(path).good(); }

// The grace that the cases give their converters: short, so that a case that sits it out
// takes seconds. The helper's own is checked end to end.
constexpr uint32_t kTestGraceMilliseconds = 2000;
constexpr auto kTestGrace = std::chrono::milliseconds(kTestGraceMilliseconds);
// How far past its grace a run may end: the termination and the end of the wait for it. Less
// than the grace itself, so that a helper that waits twice its grace fails.
constexpr auto kGraceMargin = 1500ms;
static_assert(kGraceMargin < kTestGrace, "a doubled grace must not pass");

// The worker's lines of a stop, with the tests' grace in whole seconds.
std::string TestGraceWords() {
  const auto whole = (kTestGraceMilliseconds + 999) / 1000;
  return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}
std::string StopRequestedLine() {
  return "-- Stop requested: the converter has " + TestGraceWords() + " to finish.";
}
// Its code: STATUS_CONTROL_C_EXIT on Windows; natively 128 + SIGINT, for a request that came
// without a signal (the signals' own codes are the control cases').
#ifdef _WIN32
constexpr int kStoppedBeforeStartCode = -1073741510;
#else
constexpr int kStoppedBeforeStartCode = 130;
#endif
std::string TerminatingLine() {
  return "-- The converter did not finish within " + TestGraceWords() + ": terminating it.";
}

std::string Milliseconds(std::chrono::steady_clock::duration span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) +
         " ms";
}

// One case: its own session script, record file and ready file beside the converter.
class SessionCase {
 public:
  explicit SessionCase(const std::string& script) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    m_name = std::string("unit-") + info->test_suite_name() + "-" + info->name();
    for (char& c : m_name) {
      if (c == '/') c = '-';
    }
    // Each case gets a converter home of its own in the build tree, so that no case writes
    // into the bin/sessions/ folder that the demo hands to users, and no two cases share one.
    const std::string home = std::string(TAVRENWICK_UNIT_WORK_DIR) + "/" + m_name;
    std::error_code error;
    std::filesystem::remove_all(home, error);
    std::filesystem::create_directories(home + "/sessions", error);
    EXPECT_FALSE(error) << "cannot make " << home << ": " << error.message();
    std::filesystem::copy_file(std::string(TAVRENWICK_BIN_DIR) + "/" + kConverterFile,
                               home + "/" + kConverterFile,
                               std::filesystem::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << "cannot copy the converter into " << home << ": " << error.message();
    m_home = ProgramPath(home);
    const std::string sessions = m_home + Separator() + "sessions" + Separator();
    std::ofstream(sessions + m_name + ".tws", std::ios::binary) << script;
    m_record = sessions + m_name + ".record";
    m_ready = sessions + m_name + ".ready";
    std::remove(m_record.c_str());
    std::remove(m_ready.c_str());
    SetEnv("TAVRENWICK_RECORD", m_record);
    SetEnv("TAVRENWICK_READY", m_ready);
  }

  const std::string& Name() const { return m_name; }
  // The case's converter home, as the platform names it.
  const std::string& Home() const { return m_home; }

  // Begins a run and prepares the record as the run does, for this case's session in this
  // case's converter home, with the short grace of the cases.
  void Prepare(CConverterSession& session, CConsoleWriter& console, const WString& sessionName) {
    session.BeginRun(&console);
    session.m_nStopGraceMilliseconds = kTestGraceMilliseconds;
    session.Prepare(m_pipes, CConverterSession::CreatePipeId(),
                    text::FromUtf8(m_home + Separator()), u"Tavrenwick", sessionName);
  }
  void Prepare(CConverterSession& session, CConsoleWriter& console) {
    Prepare(session, console, text::FromUtf8(m_name));
  }

  // The lines of the record file that start with the word.
  std::vector<std::string> Recorded(const std::string& word) const {
    std::vector<std::string> found;
    std::istringstream lines(ReadFile(m_record));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line == word) found.push_back("");
      if (line.rfind(word + " ", 0) == 0) found.push_back(line.substr(word.size() + 1));
    }
    return found;
  }

  // Waits until the record holds the word, for a converter that may still be starting.
  bool WaitForRecorded(const std::string& word, std::chrono::milliseconds limit = 20000ms) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (!Recorded(word).empty()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool WaitUntilReady(std::chrono::milliseconds limit = 20000ms) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Exists(m_ready)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  std::string m_name;
  std::string m_home;
  std::string m_record;
  std::string m_ready;
  platform::PipeNamespace m_pipes{protocol::kLongestPipeNameBytes};
};

// Runs the run's threads, as the run itself does, with whatever the case does meanwhile on a
// thread of its own; returns the run's code once all have ended.
int RunThreads(CConverterSession& session, const std::function<void()>& whileRunning = {}) {
  std::thread during;
  if (whileRunning) during = std::thread(whileRunning);
  const int code = session.RunThreads();
  if (during.joinable()) during.join();
  return code;
}

// The session cases: each has a record of its own and a console writer in front of a log of
// what the run showed. The suites keep the names of the pieces they are about.
class SessionFixture : public ::testing::Test {
 protected:
  CallLog log;
  CConsoleWriter console{log};
  CConverterSession session;
};
class StatusListener : public SessionFixture {};
class ConverterProcess : public SessionFixture {};
class Run : public SessionFixture {};

std::vector<std::string> Lines(const std::vector<std::string>& entries) {
  std::vector<std::string> lines;
  for (const std::string& entry : entries) {
    if (entry.empty() || entry.back() != '%') lines.push_back(entry);
  }
  return lines;
}

// ---- The status listener ----

TEST_F(StatusListener, PrintsMessagesInTheOrderWritten) {
  SessionCase c(
      "operation Reading schema\n"
      "progress 5\n"
      "operation Copying Orders\n"
      "error Table Archive is missing\n"
      "progress 42\n"
      "progress 100\n"
      "operation Copying Customers\n"
      "exit 0\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"Reading schema",           "5%",  "Copying Orders",
                                             "Table Archive is missing", "42%", "100%",
                                             "Copying Customers"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST_F(StatusListener, ActsOnAllThreeTagsOfOneMessageInTheirOwnOrder) {
  SessionCase c(
      "send <PROGRESS>57</PROGRESS><ERROR>Table missing</ERROR><OPERATION>Copying "
      "rows</OPERATION>\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"Copying rows", "Table missing", "57%"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST_F(StatusListener, TakesTheLargestMessageOfTheProtocolWhole) {
  // 4096 bytes: 2047 characters and the NUL.
  SessionCase c("big 4096 OPERATION\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0], std::string(2047 - 23, 'x'));
}

TEST_F(StatusListener, ShowsALongerMessageOnceAndWhole) {
  SessionCase c(
      "big 10000 OPERATION\n"
      "operation after\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {std::string(10000 / 2 - 1 - 23, 'x'), "after"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST_F(StatusListener, DropsAMessageBeyondTheLimitWholeAndGoesOn) {
  SessionCase c("big " + std::to_string(protocol::kLargestMessageBytes + 4096) +
                " OPERATION\n"
                "operation after\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"after"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST_F(StatusListener, MessageWithoutItsNulPicksUpNothingFromAnEarlierOne) {
  // The first message leaves "</ERROR>" behind in the receive buffer, right where the second,
  // shorter message ends. Taken with that stale tail, the second would print an error line.
  SessionCase c(
      "send <OPERATION>a</OPERATION></ERROR>\n"
      // "<ERROR>bcdefghijklmnopqr" in UTF-16LE, without the NUL: 24 characters.
      "raw 3C004500520052004F0052003E00 62006300640065006600670068006900 "
      "6A006B006C006D006E006F0070007100 7200\n"
      "operation end\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"a", "end"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST_F(StatusListener, LastMessagesOfAConverterThatHasJustExitedAreNotLost) {
  // The converter exits while the pipe still holds what it wrote last; the run tells the
  // listener to stop as soon as the converter has ended.
  SessionCase c(
      "flood 3001\n"
      "error Last words\n"
      "exit 0\n");
  // A console slower than the converter, so that the pipe is full when the converter exits.
  CallLog slowLog(std::chrono::microseconds(300));
  CConsoleWriter slowConsole(slowLog);
  c.Prepare(session, slowConsole);
  EXPECT_EQ(RunThreads(session), 0);
  const auto entries = slowLog.Entries();
  ASSERT_EQ(entries.size(), 3002u);
  EXPECT_EQ(entries[1], "Row block 1");
  EXPECT_EQ(entries.back(), "Last words");
}

// A screen slower than the converter, so that messages queue up behind the one being shown,
// which counts the batches it is sent.
class SlowScreen : public ScreenModel {
 public:
  using ScreenModel::ScreenModel;
  void WriteText(const WString& text) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ScreenModel::WriteText(text);
  }
  void Flush() override { ++m_flushes; }
  int Flushes() const { return m_flushes.load(); }

 private:
  std::atomic<int> m_flushes{0};
};

TEST_F(StatusListener, QueuedMessagesShownInBatchesGiveTheSameScreenAsOneByOne) {
  const int messages = 2001;
  SessionCase c("flood " + std::to_string(messages) + "\nexit 0\n");
  SlowScreen screen(80, 25);
  // In front of the screen as on Windows, so that the cursor it follows is checked as well.
  platform::FollowingConsole follower(screen);
  CConsoleWriter screenConsole(follower);
  c.Prepare(session, screenConsole);
  EXPECT_EQ(RunThreads(session), 0);

  // The converter's flood, written one operation at a time: even messages are progress, odd
  // ones lines.
  ScreenModel expected(80, 25);
  {
    CConsoleWriter writer(expected);
    for (int i = 0; i < messages; ++i) {
      if (i % 2 == 0) {
        writer.WriteProgress(i % 101);
      } else {
        writer.WriteLine(u"Row block " + text::FromInt(i));
      }
    }
  }
  for (int y = 0; y < 25; ++y) EXPECT_EQ(screen.Row(y), expected.Row(y)) << "row " << y;
  EXPECT_EQ(screen.CursorX(), expected.CursorX());
  EXPECT_EQ(screen.CursorY(), expected.CursorY());
  EXPECT_LT(screen.Flushes(), messages) << "messages that were waiting went out together";
}

TEST_F(StatusListener, ConverterThatNeverConnectsLeavesNothingAndTheListenerEnds) {
  SessionCase c(
      "status never\n"
      "pause 300\n"
      "exit 6\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 6);
  EXPECT_TRUE(log.Entries().empty());
}

TEST_F(StatusListener, StopFlagEndsItWhileItWaitsForData) {
  SessionCase c(
      "command never\n"
      "operation connected\n"
      "pause 60000\n");
  c.Prepare(session, console);
  auto listener = platform::StartThread(StatusListenerThread, &session);
  ASSERT_NE(listener, nullptr);
  platform::SystemError failure;
  const std::shared_ptr<platform::ConverterProcess> process =
      platform::StartProcess(session.m_strCommandLine, session.m_strHomeDir, failure);
  // The listener takes a client once the run knows who the converter is; in a run the worker
  // makes it known as soon as it has started it.
  session.m_converterPeers.Started(process);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (process && log.Entries().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  session.m_bListenerStop.store(1);
  listener->Join();
  ASSERT_NE(process, nullptr) << text::ToUtf8(platform::SystemText(failure));
  const std::vector<std::string> expected = {"connected"};
  EXPECT_EQ(log.Entries(), expected);
  process->Terminate();
  process->WaitForever();
}

TEST_F(StatusListener, StopFlagAlreadySetEndsItWithoutAClient) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  session.m_pConsole = &console;
  session.m_strStatusPipe =
      protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  session.m_bListenerStop.store(1);
  auto listener = platform::StartThread(StatusListenerThread, &session);
  ASSERT_NE(listener, nullptr);
  listener->Join();
  EXPECT_TRUE(log.Entries().empty());
}

// ---- The converter process worker ----

// A file that the system cannot run, named like a program.
std::string NotAProgram() {
  const std::string path = BinDir() + Separator() + "sessions" + Separator() + "NotAProgram" +
                           text::ToUtf8(platform::kExecutableSuffix);
  std::ofstream(path, std::ios::binary) << "This is text, not a program.\n";
#ifndef _WIN32
  ::chmod(path.c_str(), 0755);
#endif
  return path;
}

// A file that the system refuses to run because nobody may execute it. Natively only: Windows
// has no such bit.
std::string NotExecutable() {
  const std::string path = BinDir() + Separator() + "sessions" + Separator() + "NotExecutable";
  std::ofstream(path, std::ios::binary) << "#!/bin/sh\nexit 0\n";
#ifndef _WIN32
  ::chmod(path.c_str(), 0644);
#endif
  return path;
}

// Whatever stops the start, the converter does not run and the line names the system's reason.
TEST_F(ConverterProcess, ProgramThatCannotBeStartedGivesTheSystemsText) {
  const std::string converterPath =
      BinDir() + Separator() + "Tavrenwick" + text::ToUtf8(platform::kExecutableSuffix);
  const std::string converter = "\"" + converterPath + "\" /Session:\"x\"";
  const struct {
    const char* what;
    std::string commandLine;
    std::string directory;
    uint32_t code;
  } cases[] = {
      {"missing program", "\"" + BinDir() + Separator() + "NoSuchConverter\" /Session:\"x\"",
       BinDir(), CODE_ON_THIS_BUILD(ENOENT, ERROR_FILE_NOT_FOUND)},
      // The converter must never start anywhere but in its home: a home that cannot be entered
      // is a failure of the start.
      {"missing working directory", converter, BinDir() + Separator() + "no such folder",
       CODE_ON_THIS_BUILD(ENOENT, ERROR_DIRECTORY)},
      {"working directory that is a file", converter, converterPath,
       CODE_ON_THIS_BUILD(ENOTDIR, ERROR_DIRECTORY)},
      // An empty home directory is passed on as it is; the system refuses it.
      {"empty working directory", converter, "", CODE_ON_THIS_BUILD(ENOENT, ERROR_DIRECTORY)},
      // Windows' text for this one holds an insert ("%1 is not a valid Win32 application").
      {"file that is no program", "\"" + NotAProgram() + "\" /Session:\"x\"", BinDir(),
       CODE_ON_THIS_BUILD(ENOEXEC, ERROR_BAD_EXE_FORMAT)},
      {"file that nobody may execute", "\"" + NotExecutable() + "\" /Session:\"x\"", BinDir(),
       CODE_ON_THIS_BUILD(EACCES, kNotOnThisBuild)},
  };
  for (const auto& c : cases) {
    if (c.code == kNotOnThisBuild) continue;
    // The seam gives the code itself.
    platform::SystemError error;
    auto process =
        platform::StartProcess(text::FromUtf8(c.commandLine), text::FromUtf8(c.directory), error);
    EXPECT_EQ(process, nullptr) << c.what;
    EXPECT_EQ(error.code, c.code) << c.what << ": " << text::ToUtf8(platform::SystemText(error));
    if (process) {
      process->Terminate();
      process->WaitForever();
    }

    // The worker puts the system's text for it after its prefix, and nothing else.
    CallLog caseLog;
    CConsoleWriter caseConsole(caseLog);
    CConverterSession caseSession;
    caseSession.m_pConsole = &caseConsole;
    caseSession.m_strHomeDir = text::FromUtf8(c.directory);
    caseSession.m_strCommandLine = text::FromUtf8(c.commandLine);
    caseSession.m_strCommandPipe = u"unused";
    EXPECT_EQ(RunThreads(caseSession), -1) << c.what;
    const auto entries = caseLog.Entries();
    ASSERT_EQ(entries.size(), 1u) << c.what;
    const std::string reason = SystemReason(c.code);
    ASSERT_FALSE(reason.empty()) << c.what << ": the system has a text for it";
    EXPECT_EQ(entries[0], "-- Error creating process: " + reason) << c.what;
  }
}

struct FailureCase {
  const char* script;
  const char* line;
};

TEST_F(ConverterProcess, FailuresToReachTheConverter) {
  const FailureCase cases[] = {
      {"command never\npause 300\nexit 0\n",
       "-- Error connecting to converter. Check session name."},
      {"command bytes\npause 2000\nexit 0\n", "-- Error creating command pipe"},
  };
  for (const FailureCase& failure : cases) {
    SessionCase c(failure.script);
    CallLog caseLog;
    CConsoleWriter caseConsole(caseLog);
    CConverterSession caseSession;
    c.Prepare(caseSession, caseConsole);
    EXPECT_EQ(RunThreads(caseSession), -1) << failure.script;
    // The converter ended by itself, so its own code follows the failure.
    EXPECT_EQ(Lines(caseLog.Entries()),
              (std::vector<std::string>{failure.line, "-- The converter ended with exit code 0."}))
        << failure.script;
    // In both cases the converter was seen to its end before the run returned.
    EXPECT_EQ(c.Recorded("exit"), std::vector<std::string>{"0"}) << failure.script;
  }
}

// A converter that the helper cannot talk to is still watched: its lines show, and the run
// ends with the failure's -1 once the converter has ended, whatever code it ends with.
TEST_F(ConverterProcess, ConverterWithAnUnusableCommandPipeIsWatchedToItsEnd) {
  SessionCase c(
      "command bytes\n"
      "operation Before\n"
      "pause 1500\n"
      "operation Still watched\n"
      "pause 300\n"
      "exit 4\n");
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), -1);
  std::vector<std::string> lines = Lines(log.Entries());
  // The error line and "Before" come at about the same moment, from two threads; the
  // converter's own code, which the -1 hides, comes last.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines.back(), "-- The converter ended with exit code 4.");
  EXPECT_EQ(lines[2], "Still watched");
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0], "-- Error creating command pipe");
  EXPECT_EQ(lines[1], "Before");
  EXPECT_EQ(c.Recorded("exit"), std::vector<std::string>{"4"}) << "the converter ended by itself";
}

// With no pipe to ask it through, a stop request ends the converter the hard way, at the end
// of the grace that is counted from the request; the grace is not cut short.
TEST_F(ConverterProcess, StopWithoutACommandPipeEndsTheConverterOnceTheGraceIsOver) {
  SessionCase c(
      "command bytes\n"
      "on-stop exit 5\n"
      "pause 120000\n"
      "exit 9\n");
  c.Prepare(session, console);
  std::chrono::steady_clock::time_point requested;
  const int code = RunThreads(session, [&] {
    ASSERT_TRUE(c.WaitUntilReady());
    requested = std::chrono::steady_clock::now();
    session.RequestStop();
  });
  const auto took = std::chrono::steady_clock::now() - requested;
  EXPECT_EQ(code, -1);
  // The stop may be taken before or after the pipe turns out unusable; the termination comes
  // last, and no code of the converter's own, since it did not end by itself.
  std::vector<std::string> lines = Lines(log.Entries());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), TerminatingLine());
  std::sort(lines.begin(), lines.begin() + 2);
  EXPECT_EQ(lines[0], "-- Error creating command pipe");
  EXPECT_EQ(lines[1], StopRequestedLine());
  EXPECT_TRUE(c.Recorded("exit").empty()) << "the converter was ended, it did not end by itself";
  EXPECT_TRUE(c.Recorded("received").empty());
  EXPECT_GE(took, kTestGrace) << "the grace was cut short: " << Milliseconds(took);
  EXPECT_LE(took, kTestGrace + kGraceMargin)
      << "the converter ran on well past its grace: " << Milliseconds(took);
}

TEST_F(ConverterProcess, CommandPipeThatCannotBeOpenedIsAFailureAtOnce) {
  // The failure shows at once; the converter ends by itself a while later.
  SessionCase c(
      "command never\n"
      "pause 3000\n");
  c.Prepare(session, console);
  BusyCommandPipe busy(session.m_strCommandPipe);
  EXPECT_EQ(RunThreads(session), -1);
  EXPECT_EQ(Lines(log.Entries()),
            (std::vector<std::string>{"-- Error connecting to converter.",
                                      "-- The converter ended with exit code 0."}));
  // The helper does not leave a converter that it started running unseen: the run returns
  // once the converter has ended, so its record is whole by then.
  EXPECT_EQ(c.Recorded("argc").size(), 1u) << "the converter was started";
  EXPECT_EQ(c.Recorded("exit"), std::vector<std::string>{"0"});
}

// The helper lets a stranger's pipe go, and the stranger's pipe then stays taken until the
// stranger goes. That is no failure of the converter's pipe: the helper goes on trying, and the
// converter, which makes its own pipe once the name is free, gets its stop.
TEST_F(ConverterProcess, StrangersPipeThatStaysTakenIsWaitedOut) {
  SessionCase c(
      "command late 700\n"
      "on-stop exit 7\n"
      "operation Working\n"
      "pause 30000\n");
  c.Prepare(session, console);
  const int code = [&] {
    StrangerOnCommandPipe stranger(session.m_strCommandPipe, std::chrono::milliseconds(300));
    return RunThreads(session, [&] {
      ASSERT_TRUE(c.WaitForRecorded("command-client", std::chrono::seconds(30)));
      session.RequestStop();
    });
  }();
  EXPECT_EQ(code, 7);
  EXPECT_EQ(Lines(log.Entries()), (std::vector<std::string>{"Working", StopRequestedLine()}));
  EXPECT_EQ(c.Recorded("received").size(), 1u) << "the converter never got its stop";
}

// A stand-in for the converter at the end of its grace, for what the system does there.
class GraceEndProcess final : public platform::ConverterProcess {
 public:
  GraceEndProcess(bool terminates, platform::ProcessWait afterwards)
      : m_terminates(terminates), m_afterwards(afterwards) {}
  platform::ProcessWait Wait(uint32_t, const platform::Wake*) override { return m_afterwards; }
  void WaitForever() override { ++waitedForever; }
  bool Terminate() override { return m_terminates; }
  bool ExitCode(int32_t& code, platform::SystemError&) override {
    code = 42;
    return true;
  }
  void LetOutliveHelper() override {}
  bool IsOwnProcess(uint32_t) const override { return false; }
  int waitedForever = 0;

 private:
  bool m_terminates;
  platform::ProcessWait m_afterwards;
};

TEST_F(ConverterProcess, EndAfterTheGrace) {
  const struct {
    const char* what;
    bool terminates;
    platform::ProcessWait afterwards;
    bool fails;
    int waitedForever;
  } cases[] = {
      {"terminated: waited for until it has ended", true, platform::ProcessWait::Timeout, false, 1},
      // It exited between the last wait and the termination, which then fails for a process
      // that has gone: its own exit code stands.
      {"ended by itself just before", false, platform::ProcessWait::Ended, false, 0},
      {"runs on and cannot be terminated", false, platform::ProcessWait::Timeout, true, 0},
  };
  for (const auto& c : cases) {
    GraceEndProcess process(c.terminates, c.afterwards);
    WString failure;
    try {
      converter_process::EndAfterGrace(process);
    } catch (const converter_process::WorkerFailure& thrown) {
      failure = thrown.text;
    }
    EXPECT_EQ(text::ToUtf8(failure), c.fails ? "Error killing process..." : "") << c.what;
    EXPECT_EQ(process.waitedForever, c.waitedForever) << c.what;
  }
}

TEST_F(ConverterProcess, UnknownSessionAsksToCheckTheName) {
  SessionCase c("exit 0\n");
  c.Prepare(session, console, u"no such session at all");
  EXPECT_EQ(RunThreads(session), -1);
  EXPECT_EQ(Lines(log.Entries()),
            (std::vector<std::string>{"-- Error connecting to converter. Check session name.",
                                      "-- The converter ended with exit code 2."}));
}

TEST_F(ConverterProcess, ExitCodePassesThrough) {
  for (const int code : {0, 3, 255}) {
    SessionCase c("operation working\nexit " + std::to_string(code) + "\n");
    CallLog caseLog;
    CConsoleWriter caseConsole(caseLog);
    CConverterSession caseSession;
    c.Prepare(caseSession, caseConsole);
    EXPECT_EQ(RunThreads(caseSession), code);
    EXPECT_TRUE(c.Recorded("received").empty()) << "no stop command without a stop request";
  }
}

TEST_F(ConverterProcess, StopThatIsObeyedGivesTheConvertersOwnCode) {
  // The converter takes its time to end and reads its pipe meanwhile, so each request below
  // lands while it runs and would show if it went out again.
  SessionCase c(
      "on-stop exit 7 1500\n"
      "operation working\n"
      "pause 60000\n");
  c.Prepare(session, console);
  const int code = RunThreads(session, [&] {
    ASSERT_TRUE(c.WaitUntilReady());
    // Raised again and again while the worker passes it on: still one stop command.
    for (int i = 0; i < 8; ++i) {
      session.RequestStop();
      std::this_thread::sleep_for(100ms);
    }
  });
  EXPECT_EQ(code, 7);
  EXPECT_EQ(c.Recorded("received"), std::vector<std::string>{expected::StopCommandHex()});
}

// The worker waits on the converter and on the stop request's wake together, so a request is
// passed on at once instead of after a slice. The wait reports which of the two came.
TEST_F(ConverterProcess, StopRequestWakesAWaitOnTheConverterAndAnEndStillCounts) {
  SessionCase c("operation working\npause 60000\n");
  c.Prepare(session, console);
  platform::Wake* stopWake = CConverterSession::PrepareStopWake();
  ASSERT_NE(stopWake, nullptr);
  ASSERT_EQ(session.StopWake(), stopWake);
  stopWake->Clear();
  platform::SystemError error;
  auto process = platform::StartProcess(session.m_strCommandLine, session.m_strHomeDir, error);
  ASSERT_NE(process, nullptr) << text::ToUtf8(platform::SystemText(error));
  // Not raised: the wait runs out.
  EXPECT_EQ(process->Wait(100, stopWake), platform::ProcessWait::Timeout);
  std::thread requester([&] {
    std::this_thread::sleep_for(200ms);
    session.RequestStop();
  });
  // Far longer than the test may take: only the wake can end this wait in time.
  EXPECT_EQ(process->Wait(600000, stopWake), platform::ProcessWait::Woken);
  requester.join();
  EXPECT_EQ(session.m_bStopRequested.load(), 1) << "the flag is set before the wake";
  // The wake stays raised, and once the converter has ended, the wait says so: an end is never
  // hidden behind the wake. (The termination takes a moment; until then the wake answers.)
  ASSERT_TRUE(process->Terminate());
  platform::ProcessWait result = platform::ProcessWait::Woken;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (result == platform::ProcessWait::Woken && std::chrono::steady_clock::now() < deadline) {
    result = process->Wait(100, stopWake);
    if (result == platform::ProcessWait::Woken) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(result, platform::ProcessWait::Ended);
  stopWake->Clear();
}

// A wake left raised without a request of this run (say, one raised as an earlier run ended)
// changes nothing: no stop goes out, and the converter's own code comes through.
TEST_F(ConverterProcess, WakeWithoutAStopRequestSendsNoStop) {
  SessionCase c(
      "operation working\n"
      "pause 1500\n"
      "exit 3\n");
  c.Prepare(session, console);
  const int code = RunThreads(session, [&] {
    ASSERT_TRUE(c.WaitUntilReady());
    ASSERT_NE(session.StopWake(), nullptr);
    session.StopWake()->Raise();
  });
  EXPECT_EQ(code, 3);
  EXPECT_TRUE(c.Recorded("received").empty());
  session.StopWake()->Clear();
}

// The converter as the worker sees it, through the session's starter: the real process,
// watched. Its slices of supervision last a minute, so only the stop request's wake can pass a
// request on in time, and it counts how often the converter is freed to outlive the helper.
struct Watch {
  std::atomic<bool> longSlices{false};
  std::atomic<int> freed{0};
};
Watch g_watch;

class WatchedProcess final : public platform::ConverterProcess {
 public:
  explicit WatchedProcess(std::unique_ptr<platform::ConverterProcess> real)
      : m_real(std::move(real)) {}
  platform::ProcessWait Wait(uint32_t milliseconds, const platform::Wake* wake) override {
    // The short waits (connecting, the grace's checks for a closing console) stay as they are.
    if (g_watch.longSlices.load() && milliseconds >= 100) milliseconds = 60000;
    return m_real->Wait(milliseconds, wake);
  }
  void WaitForever() override { m_real->WaitForever(); }
  bool Terminate() override { return m_real->Terminate(); }
  bool ExitCode(int32_t& code, platform::SystemError& error) override {
    return m_real->ExitCode(code, error);
  }
  void LetOutliveHelper() override {
    ++g_watch.freed;
    m_real->LetOutliveHelper();
  }
  bool IsOwnProcess(uint32_t processId) const override { return m_real->IsOwnProcess(processId); }

 private:
  std::unique_ptr<platform::ConverterProcess> m_real;
};

std::unique_ptr<platform::ConverterProcess> StartWatched(const WString& commandLine,
                                                         const WString& workingDirectory,
                                                         platform::SystemError& error) {
  auto real = platform::StartProcess(commandLine, workingDirectory, error);
  if (!real) return nullptr;
  return std::make_unique<WatchedProcess>(std::move(real));
}

TEST_F(ConverterProcess, StopRequestReachesTheConverterWithoutWaitingForTheSlice) {
  SessionCase c(
      "on-stop exit 7\n"
      "operation working\n"
      "pause 120000\n");
  c.Prepare(session, console);
  session.m_pStartConverter = StartWatched;
  g_watch.longSlices.store(true);
  bool underWay = false;
  bool arrived = false;
  const int code = RunThreads(session, [&] {
    // Under way: the worker has opened the pipe and watches the converter. The request goes
    // out whatever happened, so that the run ends.
    underWay = c.WaitForRecorded("command-client");
    session.RequestStop();
    // Half the slice: a worker that waits its slice out passes the request on only after it.
    arrived = c.WaitForRecorded("received", 30000ms);
  });
  g_watch.longSlices.store(false);
  EXPECT_TRUE(underWay) << "the helper never opened the command pipe";
  EXPECT_TRUE(arrived) << "the stop waited for the end of the worker's slice";
  EXPECT_EQ(code, 7);
  EXPECT_EQ(c.Recorded("received"), std::vector<std::string>{expected::StopCommandHex()});
}

// Closing the console while a stop is under way: Windows ends the helper as soon as the control
// handler returns, so before it does, the converter has its stop and is freed to finish it.
TEST_F(ConverterProcess, ClosingTheConsoleFreesTheConverterOnceItHasTheStop) {
  SessionCase c(
      "on-stop exit 5 1500\n"
      "operation working\n"
      "pause 120000\n");
  // The handler works on the process-wide record.
  CConverterSession& record = theSession;
  c.Prepare(record, console);
  record.m_nStopGraceMilliseconds = 10000;
  record.m_pStartConverter = StartWatched;
  g_watch.freed.store(0);
  int freedWhenSettled = -1;
  bool receivedWhenSettled = false;
  bool exitedWhenSettled = true;
  const int code = RunThreads(record, [&] {
    EXPECT_TRUE(c.WaitForRecorded("command-client"));
    // Ctrl+C first, then the console goes while the converter is finishing its stop.
    record.RequestStop();
    ASSERT_TRUE(c.WaitForRecorded("received"));
    EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Close));
    freedWhenSettled = g_watch.freed.load();
    receivedWhenSettled = !c.Recorded("received").empty();
    exitedWhenSettled = !c.Recorded("exit").empty();
  });
  EXPECT_EQ(record.m_bStopSettled.load(), 1);
  EXPECT_EQ(freedWhenSettled, 1) << "the handler returned before the converter was freed";
  EXPECT_TRUE(receivedWhenSettled);
  EXPECT_FALSE(exitedWhenSettled) << "the converter had ended: the close came too late to tell";
  EXPECT_EQ(g_watch.freed.load(), 1) << "freed exactly once";
  EXPECT_EQ(code, 5) << "the converter finished its stop";
  EXPECT_EQ(c.Recorded("received"), std::vector<std::string>{expected::StopCommandHex()});
  record.m_pStartConverter = platform::StartProcess;
  record.m_nStopGraceMilliseconds = kStopGraceMilliseconds;
  record.m_bStopRequested.store(0);
  record.m_bCloseRequested.store(0);
  record.m_pConsole = nullptr;
}

// The stop comes once the converter has started and before it has made its command pipe: the
// worker takes it while it tries the pipe again and again, says it once, and passes it on once
// the pipe opens.
TEST_F(ConverterProcess, StopRaisedWhileConnectingIsActedOnOnceThePipeOpens) {
  SessionCase c(
      "command late 1000\n"
      "on-stop exit 4\n"
      "pause 60000\n");
  c.Prepare(session, console);
  // The converter makes its pipe a second after its start and ends once it has the stop, which
  // under ThreadSanitizer takes a second more (it waits that long as a program exits): the
  // grace leaves room for both, since this case is not about the grace.
  session.m_nStopGraceMilliseconds = 10000;
  bool beforeThePipe = false;
  const int code = RunThreads(session, [&] {
    ASSERT_TRUE(c.WaitForRecorded("argc")) << "the converter was not started";
    beforeThePipe = c.Recorded("command-created").empty();
    session.RequestStop();
  });
  EXPECT_TRUE(beforeThePipe) << "the pipe came before the stop";
  EXPECT_EQ(code, 4);
  EXPECT_EQ(c.Recorded("received"), std::vector<std::string>{expected::StopCommandHex()});
  const std::vector<std::string> lines = Lines(log.Entries());
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "-- Stop requested: the converter has 10 seconds to finish."),
            1)
      << "the stop is said once, however many tries of the pipe it waits through";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), expected::kStopBeforeStartLine), 0);
}

// A stop that came before the run starts its threads (while the helper read its settings,
// opened its log file or waited for its lock) is never passed over: the converter is not
// started, the run says so, and ends with the code the system gives a program that Ctrl+C ends.
// A request made before the record's run began counts as well: nothing forgets it.
TEST_F(ConverterProcess, StopBeforeTheStartMeansTheConverterIsNotStarted) {
  platform::ForgetStopSignalForTesting();
  for (const bool beforeBeginRun : {false, true}) {
    SessionCase c("operation Working\nexit 3\n");
    CallLog caseLog;
    CConsoleWriter caseConsole(caseLog);
    CConverterSession caseSession;
    if (beforeBeginRun) caseSession.RequestStop();
    c.Prepare(caseSession, caseConsole);
    if (!beforeBeginRun) caseSession.RequestStop();
    EXPECT_EQ(RunThreads(caseSession), kStoppedBeforeStartCode) << beforeBeginRun;
    caseConsole.Drain();
    EXPECT_EQ(caseLog.Entries(), std::vector<std::string>{expected::kStopBeforeStartLine})
        << beforeBeginRun;
    EXPECT_TRUE(c.Recorded("argc").empty()) << "the converter was started";
    EXPECT_EQ(caseSession.m_bStopRequested.load(), 1) << "the request was forgotten";
  }
}

TEST_F(ConverterProcess, StopThatIsIgnoredEndsInTermination) {
  SessionCase c(
      "on-stop ignore\n"
      "pause 120000\n");
  c.Prepare(session, console);
  std::chrono::steady_clock::time_point requested;
  const int code = RunThreads(session, [&] {
    ASSERT_TRUE(c.WaitUntilReady());
    requested = std::chrono::steady_clock::now();
    session.RequestStop();
  });
  const auto took = std::chrono::steady_clock::now() - requested;
  EXPECT_GE(took, kTestGrace) << "the grace was cut short: " << Milliseconds(took);
  EXPECT_LE(took, kTestGrace + kGraceMargin)
      << "the converter ran on well past its grace: " << Milliseconds(took);
  EXPECT_EQ(code, platform::kTerminatedExitCode);
  EXPECT_NE(code, 0) << "a killed conversion is never a success";
  EXPECT_EQ(c.Recorded("received"), std::vector<std::string>{expected::StopCommandHex()});
}

TEST_F(ConverterProcess, CommandLineOfSevenHundredSeventyNineCharactersPassesWhole) {
  SessionCase c("exit 0\n");
  c.Prepare(session, console, u"x");
  const size_t base = session.m_strCommandLine.size() - 1;
  ASSERT_LT(base, kMaxCommandLine);
  const WString name(kMaxCommandLine - base, u'n');
  c.Prepare(session, console, name);
  ASSERT_EQ(session.m_strCommandLine.size(), kMaxCommandLine);
  EXPECT_EQ(RunThreads(session), -1) << "there is no script for that name";
  const auto args = c.Recorded("arg");
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[1], "1 /Session:" + text::ToUtf8(name));
  EXPECT_EQ(Lines(log.Entries()),
            (std::vector<std::string>{"-- Error connecting to converter. Check session name.",
                                      "-- The converter ended with exit code 2."}));
}

TEST_F(ConverterProcess, CommandLineOfSevenHundredEightyCharactersIsRefusedBeforeAnythingStarts) {
  SessionCase c("exit 0\n");
  c.Prepare(session, console, u"x");
  const size_t base = session.m_strCommandLine.size() - 1;
  c.Prepare(session, console, WString(kMaxCommandLine + 1 - base, u'n'));
  ASSERT_EQ(session.m_strCommandLine.size(), kMaxCommandLine + 1);
  EXPECT_EQ(RunThreads(session), -1);
  const auto lines = Lines(log.Entries());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("-- Error creating process: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("780"), std::string::npos) << lines[0];
  EXPECT_TRUE(c.Recorded("argc").empty()) << "the converter was never started";
}

// The limit on the command line is the run's to check; the start itself passes any line whole,
// so that no caller of it gets a converter with other arguments than it asked for.
TEST_F(ConverterProcess, StartPassesACommandLineLongerThanTheRunsLimitWhole) {
  SessionCase c("status never\ncommand never\nexit 0\n");
  c.Prepare(session, console);
  const std::string extra(2 * kMaxCommandLine, 'x');
  const WString line = session.m_strCommandLine + u" " + text::FromUtf8(extra);
  platform::SystemError failure;
  auto process = platform::StartProcess(line, session.m_strHomeDir, failure);
  ASSERT_NE(process, nullptr) << text::ToUtf8(platform::SystemText(failure));
  EXPECT_EQ(process->Wait(60000, nullptr), platform::ProcessWait::Ended);
  const auto args = c.Recorded("arg");
  ASSERT_EQ(args.size(), 5u);
  EXPECT_EQ(args[4], "4 " + extra);
}

#ifndef _WIN32
// Job control halts a process that uses the terminal from the background, and a pidfd only
// reports ends: the helper must not wait for such a converter forever.
TEST_F(ConverterProcess, ConverterHaltedByJobControlIsEndedAndReported) {
  for (const char* signal : {"TSTP", "TTIN", "TTOU"}) {
    CallLog caseLog;
    CConsoleWriter caseConsole(caseLog);
    CConverterSession caseSession;
    caseSession.m_pConsole = &caseConsole;
    caseSession.m_strHomeDir = u"/";
    caseSession.m_strCommandLine =
        text::FromUtf8(std::string("/bin/sh -c \"kill -") + signal + " $$; sleep 60; exit 3\"");
    caseSession.m_strCommandPipe = u"/nonexistent/command pipe";
    EXPECT_EQ(RunThreads(caseSession), -1) << signal;
    const std::vector<std::string> lines = Lines(caseLog.Entries());
    ASSERT_EQ(lines.size(), 1u) << signal;
    EXPECT_EQ(lines[0].rfind("-- Error: the converter was halted by the terminal's job control", 0),
              0u)
        << lines[0];
  }
}

// With SIGCHLD ignored, the system reaps the converter by itself and its exit code is lost: that
// is a failure to report, not a success.
TEST_F(ConverterProcess, ExitCodeThatCannotBeCollectedIsAFailureNotZero) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  platform::SystemError failure;
  auto process = platform::StartProcess(u"/bin/sh -c \"exit 7\"", u"/", failure);
  ASSERT_NE(process, nullptr) << text::ToUtf8(platform::SystemText(failure));
  EXPECT_EQ(process->Wait(20000, nullptr), platform::ProcessWait::Ended);
  int32_t code = -12345;
  const bool collected = process->ExitCode(code, failure);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_FALSE(collected) << "code " << code;
  EXPECT_EQ(failure.code, static_cast<uint32_t>(ECHILD)) << "the system reaped it itself";
}

// A program named with a folder is found from the helper's own working directory. When that
// cannot be told, because the folder has been removed, nothing starts: not even a program of
// that name in the converter's home, which the converter's start would otherwise find.
TEST_F(ConverterProcess, ProgramNamedFromAWorkingDirectoryThatIsGoneStartsNothing) {
  const std::string gone = std::string(TAVRENWICK_UNIT_WORK_DIR) + "/removed working directory";
  std::error_code made;
  std::filesystem::create_directories(gone, made);
  ASSERT_FALSE(made) << made.message();
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr) << std::strerror(errno);
  ASSERT_EQ(::chdir(gone.c_str()), 0) << std::strerror(errno);
  const int removed = ::rmdir(gone.c_str());
  const int removeError = errno;
  platform::SystemError error;
  auto process =
      platform::StartProcess(u"./Tavrenwick /Session:x", text::FromUtf8(BinDir()), error);
  const bool started = process != nullptr;
  if (process) {
    process->Terminate();
    process->WaitForever();
  }
  ASSERT_EQ(::chdir(previous), 0) << std::strerror(errno);
  ASSERT_EQ(removed, 0) << std::strerror(removeError);
  EXPECT_FALSE(started) << "the converter in the home was started instead";
  EXPECT_EQ(error.code, static_cast<uint32_t>(ENOENT)) << text::ToUtf8(platform::SystemText(error));
}

// The run's own line for an exit code that is lost: the system's reason inside its sentence.
TEST_F(ConverterProcess, ExitCodeThatCannotBeCollectedGivesItsLine) {
  SessionCase c("operation working\nexit 5\n");
  c.Prepare(session, console);
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  const int code = RunThreads(session);
  ::sigaction(SIGCHLD, &previous, nullptr);
  EXPECT_EQ(code, -1);
  // The listener's lines may come before or after it; the helper's own line is this one alone.
  const std::string expected =
      "-- Error reading the converter's exit code: " + SystemReason(ECHILD) +
      ". The converter has ended, but how is not known.";
  std::vector<std::string> own;
  for (const std::string& line : Lines(log.Entries())) {
    if (line.rfind("-- ", 0) == 0) own.push_back(line);
  }
  EXPECT_EQ(own, std::vector<std::string>{expected});
  EXPECT_EQ(c.Recorded("exit"), std::vector<std::string>{"5"}) << "the converter ran to its end";
}
#endif

// ---- The run ----

// The system's reason that a thread start made to fail gives: the one for no resources left
// for another thread.
std::string NoThreadResourcesText() {
  return SystemReason(CODE_ON_THIS_BUILD(EAGAIN, ERROR_NOT_ENOUGH_MEMORY));
}

// A run whose thread cannot start ends with -1, and the one line it prints says so and why.
void ExpectThreadStartFailureLine(CallLog& log) {
  const std::string reason = NoThreadResourcesText();
  ASSERT_FALSE(reason.empty()) << "the system has a text for the failure";
  EXPECT_EQ(log.Entries(), std::vector<std::string>{"-- Error creating thread: " + reason});
}

TEST_F(Run, WorkerThatCannotStartStopsTheListenerToo) {
  platform::FailThreadStartForTesting(2);
  const int code = session.Run(u"QuellmarshNoSuchProduct", u"Tavrenwick", u"x", &console);
  platform::FailThreadStartForTesting(0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(session.m_bListenerStop.load(), 1) << "the listener was told to stop and waited for";
  ExpectThreadStartFailureLine(log);
}

// Closing the console ends the process as soon as the close handler returns. A line that the
// listener has read and that waits for its frame on the drawing thread is drawn by then. The
// writer's clock stands still, so that no frame of its own ever draws the second line.
TEST(CloseEvent, WhatWasReadIsDrawnBeforeTheHandlerLetsTheProcessGo) {
  SessionCase c(
      "on-stop exit 5\n"
      "operation A\n"
      "pause 10\n"
      "operation B\n"
      "pause 60000\n");
  CallLog log;
  const CConsoleWriter::Clock::time_point frozen = CConsoleWriter::Clock::now();
  CConsoleWriter console(
      log, [frozen] { return frozen; }, CConsoleWriter::Drawing::OwnThread);
  c.Prepare(theSession, console);
  std::vector<std::string> shownAtClose;
  const int code = RunThreads(theSession, [&] {
    // A is drawn at once: nothing was drawn before it.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (log.Entries().empty() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    // B comes 10 ms later, and the listener reads it at once; then the console goes.
    const int64_t afterA = theSession.m_nLastStatusMilliseconds.load();
    while (theSession.m_nLastStatusMilliseconds.load() == afterA &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Close));
    shownAtClose = log.Entries();
  });
  theSession.m_bStopRequested.store(0);
  theSession.m_bCloseRequested.store(0);
  EXPECT_EQ(code, 5);
  // The stop that the close raised is said behind them, before the process may go.
  EXPECT_EQ(shownAtClose, (std::vector<std::string>{"A", "B", StopRequestedLine()}));
}

// What waits for its frame is drawn before the close handler lets the process go, even on a
// clock that never makes the frame due.
TEST(CloseEvent, DrawsWhatWaitsForItsFrameOnAStoppedClock) {
  CallLog screen;
  const CConsoleWriter::Clock::time_point frozen = CConsoleWriter::Clock::now();
  CConsoleWriter console(
      screen, [frozen] { return frozen; }, CConsoleWriter::Drawing::OwnThread);
  theSession.TrackClosingConsole(console);
  {
    CConsoleWriter::Frame frame(console);
    console.WriteLine(u"A");
  }
  console.Drain();
  {
    CConsoleWriter::Frame frame(console);
    console.WriteLine(u"B");
  }
  theSession.DrawBeforeClose(500ms);
  EXPECT_EQ(screen.Entries(), (std::vector<std::string>{"A", "B"}));
  theSession.ForgetClosingConsole();
}

// The log file's last line when the console is closed, by what had become of the converter;
// the handler takes no lock that the run needs, so a run that ends meanwhile writes its own last
// line, and what was said before the close reaches the file ahead of the handler's line.
TEST(CloseEvent, EndsTheLogFileWithTheLineOfWhatBecameOfTheConverter) {
  const struct {
    const char* name;
    int started;
    int leftToFinish;
    int workerEnded;
    bool runEndsMeanwhile;  // the run lets go of its writer and writes its last line
    std::string last;
  } rows[] = {
      {"BeforeTheStart", 0, 0, 0, false, "-- " + text::ToUtf8(kStopBeforeStartText)},
      {"ConverterLeftToFinishItsStop", 1, 1, 0, false, "-- " + text::ToUtf8(kConsoleClosedText)},
      {"NoStopReachedTheConverter", 1, 0, 0, false, "-- " + text::ToUtf8(kClosedBeforeStopText)},
      {"ConverterEndedAndTheRunEndsMeanwhile", 1, 0, 1, true, "-- Exit code 0 after 0:00:04."},
      // The converter has ended (after its stop, or by itself), but the run's own last line
      // does not come before the handler's time is out: the file says it ended, with its code.
      {"ConverterEndedAndTheRunsLineIsLate", 1, 0, 1, false,
       "-- " + text::ToUtf8(kClosedAfterTheEndText + platform::ExitCodeText(7)) + "."},
      {"ConverterEndedAfterItsStopAndTheRunsLineIsLate", 1, 1, 1, false,
       "-- " + text::ToUtf8(kClosedAfterTheEndText + platform::ExitCodeText(7)) + "."},
  };
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      ("tw-close-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::filesystem::path file = folder / (std::string(row.name) + ".log");
    CallLog screen;
    std::string lastLine;
    {
      CConsoleWriter console(screen, CConsoleWriter::Clock::now,
                             CConsoleWriter::Drawing::OwnThread);
      WString failure;
      ASSERT_TRUE(console.OpenLogFile(text::FromUtf8(file.string()), failure))
          << text::ToUtf8(failure);
      theSession.TrackClosingConsole(console);
      theSession.m_bConverterStarted.store(row.started);
      theSession.m_bLeftToFinishStop.store(row.leftToFinish);
      theSession.m_bWorkerEnded.store(row.workerEnded);
      theSession.m_nExitCode = 7;
      console.WriteLine(u"read before the close");
      std::thread run;
      if (row.runEndsMeanwhile) {
        run = std::thread([&console] {
          std::this_thread::sleep_for(100ms);
          theSession.ForgetClosingConsole();
          console.WriteRecordLine(u"Exit code 0 after 0:00:04.", /* last */ true);
        });
      }
      const auto started = std::chrono::steady_clock::now();
      // A late line is waited for until the handler's time is out: a short time here.
      const bool late = row.workerEnded != 0 && !row.runEndsMeanwhile;
      theSession.EndLogFileBeforeClose(started + (late ? 300ms : 4s));
      const auto took = std::chrono::steady_clock::now() - started;
      if (run.joinable()) run.join();
      // The run's own line came within moments; the handler did not sit out its time.
      if (row.runEndsMeanwhile) {
        EXPECT_LT(took, 3s);
      }
      theSession.ForgetClosingConsole();
    }
    theSession.m_bWorkerEnded.store(1);
    theSession.m_bConverterStarted.store(0);
    theSession.m_bLeftToFinishStop.store(0);
    theSession.m_nExitCode = 0;
    std::ifstream in(file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(log_stamp::Split(line).text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"read before the close", row.last}));
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

TEST(LimitTexts, SayOneSecondAndManySeconds) {
  const struct {
    uint32_t seconds;
    const char* run;
    const char* quiet;
  } cases[] = {
      {1, "Time limit of 1 second reached: stopping the converter.",
       "No status from the converter for 1 second: stopping the converter."},
      {2, "Time limit of 2 seconds reached: stopping the converter.",
       "No status from the converter for 2 seconds: stopping the converter."},
      {11, "Time limit of 11 seconds reached: stopping the converter.",
       "No status from the converter for 11 seconds: stopping the converter."},
      {4294967295u, "Time limit of 4294967295 seconds reached: stopping the converter.",
       "No status from the converter for 4294967295 seconds: stopping the converter."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::ToUtf8(converter_process::RunLimitText(c.seconds)), c.run);
    EXPECT_EQ(text::ToUtf8(converter_process::QuietLimitText(c.seconds)), c.quiet);
  }
}

TEST_F(Run, ListenerThatCannotStartEndsTheRunBeforeTheConverterStarts) {
  SessionCase c("exit 0\n");
  platform::FailThreadStartForTesting(1);
  const int code =
      session.Run(u"QuellmarshNoSuchProduct", u"Tavrenwick", text::FromUtf8(c.Name()), &console);
  platform::FailThreadStartForTesting(0);
  EXPECT_EQ(code, -1);
  ExpectThreadStartFailureLine(log);
  EXPECT_TRUE(c.Recorded("argc").empty()) << "no converter was started";
}

}  // namespace

// ---- Who may speak on the pipes ----

// Without an identifier there are no safe pipe names: a fixed one could be made first by
// anyone. The run refuses to start, and says why.
bool PipeIdFails(WString& /*id*/, platform::SystemError& error) {
  error.code = CODE_ON_THIS_BUILD(ENOSYS, ERROR_NOT_ENOUGH_MEMORY);
  return false;
}
bool PipeIdEmpty(WString& id, platform::SystemError& /*error*/) {
  id.clear();
  return true;
}

TEST_F(Run, NoPipeIdentifierStartsNothing) {
  struct Case {
    const char* what;
    bool (*maker)(WString&, platform::SystemError&);
    std::string reason;
  };
  const Case cases[] = {
      {"the identifier cannot be made", &PipeIdFails,
       SystemReason(CODE_ON_THIS_BUILD(ENOSYS, ERROR_NOT_ENOUGH_MEMORY))},
      {"the identifier is empty", &PipeIdEmpty, SystemReason(0)},
  };
  for (const Case& c : cases) {
    CallLog caseLog;
    CConsoleWriter caseConsole(caseLog);
    CConverterSession caseSession;
    caseSession.m_pipeIdMaker = c.maker;
    const int code = caseSession.Run(u"QuellmarshNoSuchProduct", u"Tavrenwick", u"x", &caseConsole);
    EXPECT_EQ(code, -1) << c.what;
    EXPECT_EQ(caseLog.Entries(),
              std::vector<std::string>{"-- Error creating pipe names: " + c.reason})
        << c.what;
    EXPECT_TRUE(caseSession.m_strStatusPipe.empty()) << c.what;
    EXPECT_TRUE(caseSession.m_strCommandPipe.empty()) << c.what;
  }
}
