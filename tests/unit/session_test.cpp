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
#include "output/console_writer.h"
#include "platform/common/following_console.h"
#include "platform/pipe_namespace.h"
#include "platform/process.h"
#include "platform/status_pipe.h"
#include "platform/testing.h"
#include "platform/thread.h"
#include "screen_model.h"
#include "session/converter_process.h"
#include "session/converter_session.h"
#include "session/protocol.h"
#include "session/status_listener.h"
#include "stop_command.h"

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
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
const auto kTestGrace = std::chrono::milliseconds(kTestGraceMilliseconds);
// How far past its grace a run may end: the termination and the end of the wait for it.
const auto kGraceMargin = 5s;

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

  // Fills the record as the run does, for this case's session.
  void Prepare(CConverterSession& session, CConsoleWriter& console, const WString& sessionName) {
    session.m_pConsole = &console;
    session.m_nExitCode = 0;
    session.m_bStopRequested.store(0);
    session.m_bListenerStop.store(0);
    session.m_nStopGraceMilliseconds = kTestGraceMilliseconds;
    WString id;
    id = CConverterSession::CreatePipeId();
    session.m_strCommandPipe = protocol::CommandPipePath(m_pipes.Prefix(), id);
    session.m_strStatusPipe = protocol::StatusPipePath(m_pipes.Prefix(), id);
    m_pipes.RemoveAtEnd(session.m_strCommandPipe);
    m_pipes.RemoveAtEnd(session.m_strStatusPipe);
    session.m_strHomeDir = text::FromUtf8(m_home + Separator());
    session.m_strCommandLine =
        CConverterSession::BuildCommandLine(session.m_strHomeDir, u"Tavrenwick", sessionName,
                                            session.m_strCommandPipe, session.m_strStatusPipe);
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

// Runs both threads as the run does, and returns once both have ended.
int RunThreads(CConverterSession& session, const std::function<void()>& whileRunning = {}) {
  // As a run does: the stop wake exists and is raised only for a request of this run.
  platform::Wake* stopWake = CConverterSession::PrepareStopWake();
  EXPECT_NE(stopWake, nullptr);
  if (stopWake && session.m_bStopRequested.load() == 0) stopWake->Clear();
  const std::unique_ptr<platform::Wake> wake = platform::CreateWake();
  EXPECT_NE(wake, nullptr);
  session.m_pListenerWake = wake.get();
  auto listener = platform::StartThread(StatusListenerThread, &session);
  EXPECT_NE(listener, nullptr);
  session.m_bStopSettled.store(0);
  auto worker = platform::StartThread(ConverterProcessThread, &session);
  EXPECT_NE(worker, nullptr);
  if (whileRunning) whileRunning();
  worker->Join();
  session.m_bListenerStop.store(1);
  if (wake) wake->Raise();
  listener->Join();
  session.m_pListenerWake = nullptr;
  return session.m_nExitCode;
}

std::vector<std::string> Lines(const std::vector<std::string>& entries) {
  std::vector<std::string> lines;
  for (const std::string& entry : entries) {
    if (entry.empty() || entry.back() != '%') lines.push_back(entry);
  }
  return lines;
}

// The code that a case expects on this build: an errno value natively, a Windows error code on
// Windows. The other build's name is never looked at, so it need not exist here.
#ifdef _WIN32
#define CODE_ON_THIS_BUILD(native, windows) static_cast<uint32_t>(windows)
#else
#define CODE_ON_THIS_BUILD(native, windows) static_cast<uint32_t>(native)
#endif
// A case that this build does not have.
constexpr uint32_t kNotOnThisBuild = 0;

// The system's own text for a code, read here without the helper's code: what a failure line
// must carry after its prefix.
std::string SystemReason(uint32_t code) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (buffer == nullptr) return std::string();
  const std::string reason = text::ToUtf8(WString(reinterpret_cast<const char16_t*>(buffer)));
  ::LocalFree(buffer);
  return reason;
#else
  return std::strerror(static_cast<int>(code));
#endif
}

// ---- The status listener ----

TEST(StatusListener, PrintsMessagesInTheOrderWritten) {
  SessionCase c(
      "operation Reading schema\n"
      "progress 5\n"
      "operation Copying Orders\n"
      "error Table Archive is missing\n"
      "progress 42\n"
      "progress 100\n"
      "operation Copying Customers\n"
      "exit 0\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"Reading schema",           "5%",  "Copying Orders",
                                             "Table Archive is missing", "42%", "100%",
                                             "Copying Customers"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST(StatusListener, ActsOnAllThreeTagsOfOneMessageInTheirOwnOrder) {
  SessionCase c(
      "send <PROGRESS>57</PROGRESS><ERROR>Table missing</ERROR><OPERATION>Copying "
      "rows</OPERATION>\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"Copying rows", "Table missing", "57%"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST(StatusListener, TakesTheLargestMessageOfTheProtocolWhole) {
  // 4096 bytes: 2047 characters and the NUL.
  SessionCase c("big 4096 OPERATION\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  ASSERT_EQ(log.Entries().size(), 1u);
  EXPECT_EQ(log.Entries()[0], std::string(2047 - 23, 'x'));
}

TEST(StatusListener, ShowsALongerMessageOnceAndWhole) {
  SessionCase c(
      "big 10000 OPERATION\n"
      "operation after\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {std::string(10000 / 2 - 1 - 23, 'x'), "after"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST(StatusListener, DropsAMessageBeyondTheLimitWholeAndGoesOn) {
  SessionCase c("big " + std::to_string(protocol::kLargestMessageBytes + 4096) +
                " OPERATION\n"
                "operation after\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"after"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST(StatusListener, MessageWithoutItsNulPicksUpNothingFromAnEarlierOne) {
  // The first message leaves "</ERROR>" behind in the receive buffer, right where the second,
  // shorter message ends. Taken with that stale tail, the second would print an error line.
  SessionCase c(
      "send <OPERATION>a</OPERATION></ERROR>\n"
      // "<ERROR>bcdefghijklmnopqr" in UTF-16LE, without the NUL: 24 characters.
      "raw 3C004500520052004F0052003E00 62006300640065006600670068006900 "
      "6A006B006C006D006E006F0070007100 7200\n"
      "operation end\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const std::vector<std::string> expected = {"a", "end"};
  EXPECT_EQ(log.Entries(), expected);
}

TEST(StatusListener, LastMessagesOfAConverterThatHasJustExitedAreNotLost) {
  // The converter exits while the pipe still holds what it wrote last; the run tells the
  // listener to stop as soon as the converter has ended.
  SessionCase c(
      "flood 3001\n"
      "error Last words\n"
      "exit 0\n");
  // A console slower than the converter, so that the pipe is full when the converter exits.
  CallLog log(std::chrono::microseconds(300));
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 0);
  const auto entries = log.Entries();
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

TEST(StatusListener, QueuedMessagesShownInBatchesGiveTheSameScreenAsOneByOne) {
  const int messages = 2001;
  SessionCase c("flood " + std::to_string(messages) + "\nexit 0\n");
  SlowScreen screen(80, 25);
  // In front of the screen as on Windows, so that the cursor it follows is checked as well.
  platform::FollowingConsole follower(screen);
  CConsoleWriter console(follower);
  CConverterSession session;
  c.Prepare(session, console);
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

TEST(StatusListener, ConverterThatNeverConnectsLeavesNothingAndTheListenerEnds) {
  SessionCase c(
      "status never\n"
      "pause 300\n"
      "exit 6\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), 6);
  EXPECT_TRUE(log.Entries().empty());
}

TEST(StatusListener, StopFlagEndsItWhileItWaitsForData) {
  SessionCase c(
      "command never\n"
      "operation connected\n"
      "pause 60000\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  auto listener = platform::StartThread(StatusListenerThread, &session);
  ASSERT_NE(listener, nullptr);
  platform::SystemError failure;
  auto process = platform::StartProcess(session.m_strCommandLine, session.m_strHomeDir, failure);
  ASSERT_NE(process, nullptr) << text::ToUtf8(platform::SystemText(failure));
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (log.Entries().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(10ms);
  session.m_bListenerStop.store(1);
  listener->Join();
  const std::vector<std::string> expected = {"connected"};
  EXPECT_EQ(log.Entries(), expected);
  process->Terminate();
  process->WaitForever();
}

TEST(StatusListener, StopFlagAlreadySetEndsItWithoutAClient) {
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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

// A client that opens the status pipe before the listener starts its connection: one that
// stays is the converter, already connected; one that has gone again makes the start fail, and
// the listener then makes a new instance.
class EarlyClient {
 public:
  explicit EarlyClient(const WString& path) {
#ifdef _WIN32
    m_handle = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_WRITE, 0,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(m_handle, INVALID_HANDLE_VALUE);
#else
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string utf8 = text::ToUtf8(path);
    utf8.copy(address.sun_path, sizeof address.sun_path - 1);
    m_fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
#endif
  }
  ~EarlyClient() { Close(); }
  // One message of these bytes.
  void Send(const std::string& bytes) {
#ifdef _WIN32
    DWORD written = 0;
    EXPECT_TRUE(
        ::WriteFile(m_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
#else
    EXPECT_EQ(::send(m_fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
#endif
  }
  // One message, as the converter writes it.
  void Send(const std::vector<uint8_t>& message) {
#ifdef _WIN32
    DWORD written = 0;
    EXPECT_TRUE(::WriteFile(m_handle, message.data(), static_cast<DWORD>(message.size()), &written,
                            nullptr));
#else
    // A message larger than the send buffer would not go at all; the buffer is only ever
    // raised, since it still holds the messages sent before.
    const int wanted = static_cast<int>(2 * message.size() + 4096);
    int current = 0;
    socklen_t length = sizeof current;
    EXPECT_EQ(::getsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &current, &length), 0);
    if (current < wanted &&
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUFFORCE, &wanted, sizeof wanted) != 0) {
      ::setsockopt(m_fd, SOL_SOCKET, SO_SNDBUF, &wanted, sizeof wanted);
    }
    EXPECT_EQ(::send(m_fd, message.data(), message.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(message.size()));
#endif
  }
  void Close() {
#ifdef _WIN32
    if (m_handle != INVALID_HANDLE_VALUE) ::CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
#else
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
#endif
  }

 private:
#ifdef _WIN32
  HANDLE m_handle = INVALID_HANDLE_VALUE;
#else
  int m_fd = -1;
#endif
};

TEST(StatusPipe, ClientThatCameBeforeTheConnectionStarts) {
  for (const bool stays : {true, false}) {
    platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
    const WString path =
        protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
    auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
    ASSERT_NE(pipe, nullptr);
    EarlyClient client(path);
    if (!stays) client.Close();
    EXPECT_EQ(pipe->StartConnect(),
              stays ? platform::ConnectStart::Connected : platform::ConnectStart::Failed)
        << (stays ? "client stays" : "client has gone");
    if (stays) {
      EXPECT_TRUE(pipe->WaitForClient(0));
    }
  }
}

// A message of no bytes is a message, also when it is the first thing a client sends, before
// the helper has even started to wait for it.
TEST(StatusPipe, EmptyMessageFromAClientThatCameEarlyIsNoHangUp) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(pipe, nullptr);
  EarlyClient client(path);
  client.Send("");
  client.Send("ab");
  ASSERT_EQ(pipe->StartConnect(), platform::ConnectStart::Connected);
  ASSERT_TRUE(pipe->WaitForClient(0));
  std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
  std::vector<uint32_t> counts;
  for (int i = 0; i < 2; ++i) {
    platform::ReadPiece piece;
    platform::ReadStart start = pipe->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
    if (start == platform::ReadStart::Pending) {
      ASSERT_EQ(pipe->WaitForRead(10000, piece), platform::ReadWait::Data);
      start = platform::ReadStart::Data;
    }
    ASSERT_EQ(start, platform::ReadStart::Data) << "read " << i;
    counts.push_back(piece.count);
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{0, 2}));
}

TEST(StatusPipe, NameThatIsTakenMakesNoSecondInstance) {
#ifdef _WIN32
  // Wine 8 serves a second instance even when the first asked to be the only first one; real
  // Windows refuses it. The check stands for Windows and for the native build.
  if (::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    GTEST_SKIP() << "Wine does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE";
  }
#endif
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto first = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr), nullptr);
}

TEST(StatusPipe, WakeEndsAWaitAtOnceButWhatHasArrivedStillCounts) {
  // Far longer than any wait here should last: a wake that does not work shows as a wait that
  // runs to its end.
  const uint32_t kLongWait = 120000;
  const auto kHangLimit = 60s;
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  const std::unique_ptr<platform::Wake> wake = platform::CreateWake();
  ASSERT_NE(wake, nullptr);
  auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, wake.get());
  ASSERT_NE(pipe, nullptr);
  ASSERT_EQ(pipe->StartConnect(), platform::ConnectStart::Pending);

  // Raised by another thread while the wait for a client is under way.
  auto begin = std::chrono::steady_clock::now();
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    wake->Raise();
  });
  EXPECT_FALSE(pipe->WaitForClient(kLongWait)) << "no client came";
  raiser.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kHangLimit) << "the wake ended the wait";

  // Once raised it stays raised, but a client that has come is still seen.
  EarlyClient client(path);
  EXPECT_TRUE(pipe->WaitForClient(kLongWait));

  std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
  platform::ReadPiece piece;
  ASSERT_EQ(pipe->StartRead(buffer.data(), protocol::kStatusReadBytes, piece),
            platform::ReadStart::Pending);
  begin = std::chrono::steady_clock::now();
  EXPECT_EQ(pipe->WaitForRead(kLongWait, piece), platform::ReadWait::Timeout)
      << "nothing was written";
  EXPECT_LT(std::chrono::steady_clock::now() - begin, kHangLimit) << "the wake ended the wait";

  const std::vector<uint8_t> message = {'h', 0, 'i', 0, 0, 0};
  client.Send(message);
  EXPECT_EQ(pipe->WaitForRead(kLongWait, piece), platform::ReadWait::Data);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + piece.count), message);
}

#ifndef _WIN32
TEST(StatusPipe, MessageBeyondTheLimitIsDroppedUnreadAndTheNextOneIsHandedOut) {
  const size_t limit = protocol::kLargestMessageBytes;
  const struct {
    size_t size;
    bool handedOut;
  } cases[] = {{limit, true}, {limit + 2, false}, {3 * limit, false}};
  for (const auto& c : cases) {
    platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
    const WString path =
        protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
    auto pipe = platform::CreateStatusPipe(path, limit, nullptr);
    ASSERT_NE(pipe, nullptr);
    EarlyClient client(path);
    ASSERT_EQ(pipe->StartConnect(), platform::ConnectStart::Connected);
    const std::vector<uint8_t> big(c.size, 'x');
    const std::vector<uint8_t> next = {'n', 0, 0, 0};
    client.Send(big);
    client.Send(next);

    // The pieces handed out, up to and including the next message.
    std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
    size_t bigBytes = 0;
    for (;;) {
      platform::ReadPiece piece;
      platform::ReadStart start = pipe->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
      if (start == platform::ReadStart::Pending) {
        start = pipe->WaitForRead(20000, piece) == platform::ReadWait::Data
                    ? platform::ReadStart::Data
                    : platform::ReadStart::Failed;
      }
      ASSERT_EQ(start, platform::ReadStart::Data) << c.size;
      const std::vector<uint8_t> got(buffer.begin(), buffer.begin() + piece.count);
      if (got == next) break;
      ASSERT_TRUE(std::all_of(got.begin(), got.end(), [](uint8_t b) { return b == 'x'; }))
          << c.size;
      bigBytes += piece.count;
    }
    EXPECT_EQ(bigBytes, c.handedOut ? c.size : 0u) << "a message of " << c.size << " bytes";
  }
}
#endif

// A status pipe that cannot be made says why, with the system's code.
TEST(StatusPipe, InstanceThatCannotBeMadeGivesTheSystemsReason) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  ASSERT_TRUE(pipes.Ready());
  const WString taken = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto first = platform::CreateStatusPipe(taken, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(first, nullptr);
#ifdef _WIN32
  // Wine serves a second instance of a name that is taken (see
  // NameThatIsTakenMakesNoSecondInstance).
  const bool wine =
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  const bool wine = false;
#endif
  const struct {
    const char* what;
    WString path;
    uint32_t code;
  } cases[] = {
      // Short enough for any prefix the namespace hands out, which leaves room for 46 bytes.
      {"folder that is not there", pipes.Prefix() + u"no such folder/status",
       CODE_ON_THIS_BUILD(ENOENT, kNotOnThisBuild)},
      {"name that another instance holds", taken,
       wine ? kNotOnThisBuild : CODE_ON_THIS_BUILD(EADDRINUSE, ERROR_ACCESS_DENIED)},
      // Natively a socket's address holds 107 bytes of its path at most. Windows takes 256
      // characters of a pipe's name, but which code a longer one gives differs between Windows
      // and Wine (ERROR_FILENAME_EXCED_RANGE there), so the case is left to the native build.
      {"path longer than the system holds", pipes.Prefix() + WString(300, u'n'),
       CODE_ON_THIS_BUILD(ENAMETOOLONG, kNotOnThisBuild)},
      {"empty path", WString(), CODE_ON_THIS_BUILD(ENOENT, ERROR_PATH_NOT_FOUND)},
  };
  for (const auto& c : cases) {
    if (c.code == kNotOnThisBuild) continue;
    platform::SystemError error;
    const auto pipe =
        platform::CreateStatusPipe(c.path, protocol::kLargestMessageBytes, nullptr, error);
    EXPECT_EQ(pipe, nullptr) << c.what;
    EXPECT_EQ(error.code, c.code) << c.what << ": " << text::ToUtf8(platform::SystemText(error));
  }
  // The name that was refused to the second instance is still served by the first.
  EarlyClient client(taken);
  EXPECT_EQ(first->StartConnect(), platform::ConnectStart::Connected);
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
TEST(ConverterProcess, ProgramThatCannotBeStartedGivesTheSystemsText) {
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
    CallLog log;
    CConsoleWriter console(log);
    CConverterSession session;
    session.m_pConsole = &console;
    session.m_strHomeDir = text::FromUtf8(c.directory);
    session.m_strCommandLine = text::FromUtf8(c.commandLine);
    session.m_strCommandPipe = u"unused";
    EXPECT_EQ(RunThreads(session), -1) << c.what;
    const auto entries = log.Entries();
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

TEST(ConverterProcess, FailuresToReachTheConverter) {
  const FailureCase cases[] = {
      {"command never\npause 300\nexit 0\n",
       "-- Error connecting to converter. Check session name."},
      {"command bytes\npause 2000\nexit 0\n", "-- Error creating command pipe"},
  };
  for (const FailureCase& failure : cases) {
    SessionCase c(failure.script);
    CallLog log;
    CConsoleWriter console(log);
    CConverterSession session;
    c.Prepare(session, console);
    EXPECT_EQ(RunThreads(session), -1) << failure.script;
    EXPECT_EQ(Lines(log.Entries()), std::vector<std::string>{failure.line}) << failure.script;
    // In both cases the converter was seen to its end before the run returned.
    EXPECT_EQ(c.Recorded("exit"), std::vector<std::string>{"0"}) << failure.script;
  }
}

// A converter that the helper cannot talk to is still watched: its lines show, and the run
// ends with the failure's -1 once the converter has ended, whatever code it ends with.
TEST(ConverterProcess, ConverterWithAnUnusableCommandPipeIsWatchedToItsEnd) {
  SessionCase c(
      "command bytes\n"
      "operation Before\n"
      "pause 1500\n"
      "operation Still watched\n"
      "pause 300\n"
      "exit 4\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  EXPECT_EQ(RunThreads(session), -1);
  std::vector<std::string> lines = Lines(log.Entries());
  // The error line and "Before" come at about the same moment, from two threads.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), "Still watched");
  std::sort(lines.begin(), lines.end() - 1);
  EXPECT_EQ(lines[0], "-- Error creating command pipe");
  EXPECT_EQ(lines[1], "Before");
  EXPECT_EQ(c.Recorded("exit"), std::vector<std::string>{"4"}) << "the converter ended by itself";
}

// With no pipe to ask it through, a stop request ends the converter the hard way, at the end
// of the grace that is counted from the request; the grace is not cut short.
TEST(ConverterProcess, StopWithoutACommandPipeEndsTheConverterOnceTheGraceIsOver) {
  SessionCase c(
      "command bytes\n"
      "on-stop exit 5\n"
      "pause 120000\n"
      "exit 9\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  std::chrono::steady_clock::time_point requested;
  const int code = RunThreads(session, [&] {
    ASSERT_TRUE(c.WaitUntilReady());
    requested = std::chrono::steady_clock::now();
    session.RequestStop();
  });
  const auto took = std::chrono::steady_clock::now() - requested;
  EXPECT_EQ(code, -1);
  EXPECT_EQ(Lines(log.Entries()), std::vector<std::string>{"-- Error creating command pipe"});
  EXPECT_TRUE(c.Recorded("exit").empty()) << "the converter was ended, it did not end by itself";
  EXPECT_TRUE(c.Recorded("received").empty());
  EXPECT_GE(took, kTestGrace) << "the grace was cut short: " << Milliseconds(took);
  EXPECT_LE(took, kTestGrace + kGraceMargin)
      << "the converter ran on well past its grace: " << Milliseconds(took);
}

// A command pipe whose only instance is already taken by another client: it exists, but the
// helper cannot open it.
class BusyCommandPipe {
 public:
  explicit BusyCommandPipe(const WString& path) {
#ifdef _WIN32
    const auto* name = reinterpret_cast<const wchar_t*>(path.c_str());
    m_server = ::CreateNamedPipeW(name, PIPE_ACCESS_DUPLEX,
                                  PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096,
                                  4096, 0, nullptr);
    EXPECT_NE(m_server, INVALID_HANDLE_VALUE);
    m_client =
        ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(m_client, INVALID_HANDLE_VALUE);
#else
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    text::ToUtf8(path).copy(address.sun_path, sizeof address.sun_path - 1);
    m_server = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::bind(m_server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // No connection is ever accepted: one waiting client fills the queue.
    EXPECT_EQ(::listen(m_server, 0), 0);
    m_client = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(m_client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
#endif
  }
  ~BusyCommandPipe() {
#ifdef _WIN32
    ::CloseHandle(m_client);
    ::CloseHandle(m_server);
#else
    ::close(m_client);
    ::close(m_server);
#endif
  }

 private:
#ifdef _WIN32
  HANDLE m_server = INVALID_HANDLE_VALUE;
  HANDLE m_client = INVALID_HANDLE_VALUE;
#else
  int m_server = -1;
  int m_client = -1;
#endif
};

TEST(ConverterProcess, CommandPipeThatCannotBeOpenedIsAFailureAtOnce) {
  // The failure shows at once; the converter ends by itself a while later.
  SessionCase c(
      "command never\n"
      "pause 3000\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  BusyCommandPipe busy(session.m_strCommandPipe);
  EXPECT_EQ(RunThreads(session), -1);
  EXPECT_EQ(Lines(log.Entries()), std::vector<std::string>{"-- Error connecting to converter."});
  // The helper does not leave a converter that it started running unseen: the run returns
  // once the converter has ended, so its record is whole by then.
  EXPECT_EQ(c.Recorded("argc").size(), 1u) << "the converter was started";
  EXPECT_EQ(c.Recorded("exit"), std::vector<std::string>{"0"});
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

TEST(ConverterProcess, EndAfterTheGrace) {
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

TEST(ConverterProcess, UnknownSessionAsksToCheckTheName) {
  SessionCase c("exit 0\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console, u"no such session at all");
  EXPECT_EQ(RunThreads(session), -1);
  EXPECT_EQ(Lines(log.Entries()),
            std::vector<std::string>{"-- Error connecting to converter. Check session name."});
}

TEST(ConverterProcess, ExitCodePassesThrough) {
  for (const int code : {0, 3, 255}) {
    SessionCase c("operation working\nexit " + std::to_string(code) + "\n");
    CallLog log;
    CConsoleWriter console(log);
    CConverterSession session;
    c.Prepare(session, console);
    EXPECT_EQ(RunThreads(session), code);
    EXPECT_TRUE(c.Recorded("received").empty()) << "no stop command without a stop request";
  }
}

TEST(ConverterProcess, StopThatIsObeyedGivesTheConvertersOwnCode) {
  // The converter takes its time to end and reads its pipe meanwhile, so each request below
  // lands while it runs and would show if it went out again.
  SessionCase c(
      "on-stop exit 7 1500\n"
      "operation working\n"
      "pause 60000\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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
TEST(ConverterProcess, StopRequestWakesAWaitOnTheConverterAndAnEndStillCounts) {
  SessionCase c("operation working\npause 60000\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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
TEST(ConverterProcess, WakeWithoutAStopRequestSendsNoStop) {
  SessionCase c(
      "operation working\n"
      "pause 1500\n"
      "exit 3\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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

TEST(ConverterProcess, StopRequestReachesTheConverterWithoutWaitingForTheSlice) {
  SessionCase c(
      "on-stop exit 7\n"
      "operation working\n"
      "pause 120000\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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
TEST(ConverterProcess, ClosingTheConsoleFreesTheConverterOnceItHasTheStop) {
  SessionCase c(
      "on-stop exit 5 1500\n"
      "operation working\n"
      "pause 120000\n");
  CallLog log;
  CConsoleWriter console(log);
  // The handler works on the process-wide record.
  CConverterSession& session = theSession;
  c.Prepare(session, console);
  session.m_nStopGraceMilliseconds = 10000;
  session.m_pStartConverter = StartWatched;
  g_watch.freed.store(0);
  int freedWhenSettled = -1;
  bool receivedWhenSettled = false;
  bool exitedWhenSettled = true;
  const int code = RunThreads(session, [&] {
    EXPECT_TRUE(c.WaitForRecorded("command-client"));
    // Ctrl+C first, then the console goes while the converter is finishing its stop.
    session.RequestStop();
    ASSERT_TRUE(c.WaitForRecorded("received"));
    EXPECT_TRUE(ConsoleCtrlHandler(platform::ControlEvent::Close));
    freedWhenSettled = g_watch.freed.load();
    receivedWhenSettled = !c.Recorded("received").empty();
    exitedWhenSettled = !c.Recorded("exit").empty();
  });
  EXPECT_EQ(session.m_bStopSettled.load(), 1);
  EXPECT_EQ(freedWhenSettled, 1) << "the handler returned before the converter was freed";
  EXPECT_TRUE(receivedWhenSettled);
  EXPECT_FALSE(exitedWhenSettled) << "the converter had ended: the close came too late to tell";
  EXPECT_EQ(g_watch.freed.load(), 1) << "freed exactly once";
  EXPECT_EQ(code, 5) << "the converter finished its stop";
  EXPECT_EQ(c.Recorded("received"), std::vector<std::string>{expected::StopCommandHex()});
  session.m_pStartConverter = platform::StartProcess;
  session.m_nStopGraceMilliseconds = kStopGraceMilliseconds;
  session.m_bStopRequested.store(0);
  session.m_bCloseRequested.store(0);
  session.m_pConsole = nullptr;
}

TEST(ConverterProcess, StopRaisedWhileConnectingIsActedOnOnceThePipeOpens) {
  SessionCase c(
      "command late 1000\n"
      "on-stop exit 4\n"
      "pause 60000\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  c.Prepare(session, console);
  session.RequestStop();
  EXPECT_EQ(RunThreads(session), 4);
  EXPECT_EQ(c.Recorded("received"), std::vector<std::string>{expected::StopCommandHex()});
}

TEST(ConverterProcess, StopThatIsIgnoredEndsInTermination) {
  SessionCase c(
      "on-stop ignore\n"
      "pause 120000\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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

TEST(ConverterProcess, CommandLineOfSevenHundredSeventyNineCharactersPassesWhole) {
  SessionCase c("exit 0\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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
            std::vector<std::string>{"-- Error connecting to converter. Check session name."});
}

TEST(ConverterProcess, CommandLineOfSevenHundredEightyCharactersIsRefusedBeforeAnythingStarts) {
  SessionCase c("exit 0\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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
TEST(ConverterProcess, StartPassesACommandLineLongerThanTheRunsLimitWhole) {
  SessionCase c("status never\ncommand never\nexit 0\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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
TEST(ConverterProcess, ConverterHaltedByJobControlIsEndedAndReported) {
  for (const char* signal : {"TSTP", "TTIN", "TTOU"}) {
    CallLog log;
    CConsoleWriter console(log);
    CConverterSession session;
    session.m_pConsole = &console;
    session.m_strHomeDir = u"/";
    session.m_strCommandLine =
        text::FromUtf8(std::string("/bin/sh -c \"kill -") + signal + " $$; sleep 60; exit 3\"");
    session.m_strCommandPipe = u"/nonexistent/command pipe";
    EXPECT_EQ(RunThreads(session), -1) << signal;
    const std::vector<std::string> lines = Lines(log.Entries());
    ASSERT_EQ(lines.size(), 1u) << signal;
    EXPECT_EQ(lines[0].rfind("-- Error: the converter was halted by the terminal's job control", 0),
              0u)
        << lines[0];
  }
}

// With SIGCHLD ignored, the system reaps the converter by itself and its exit code is lost: that
// is a failure to report, not a success.
TEST(ConverterProcess, ExitCodeThatCannotBeCollectedIsAFailureNotZero) {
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
TEST(ConverterProcess, ProgramNamedFromAWorkingDirectoryThatIsGoneStartsNothing) {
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
TEST(ConverterProcess, ExitCodeThatCannotBeCollectedGivesItsLine) {
  SessionCase c("operation working\nexit 5\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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

TEST(Run, WorkerThatCannotStartStopsTheListenerToo) {
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
  platform::FailThreadStartForTesting(2);
  const int code = session.Run(u"QuellmarshNoSuchProduct", u"Tavrenwick", u"x", &console);
  platform::FailThreadStartForTesting(0);
  EXPECT_EQ(code, -1);
  EXPECT_EQ(session.m_bListenerStop.load(), 1) << "the listener was told to stop and waited for";
  ExpectThreadStartFailureLine(log);
}

TEST(Run, ListenerThatCannotStartEndsTheRunBeforeTheConverterStarts) {
  SessionCase c("exit 0\n");
  CallLog log;
  CConsoleWriter console(log);
  CConverterSession session;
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

TEST(Run, NoPipeIdentifierStartsNothing) {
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
    CallLog log;
    CConsoleWriter console(log);
    CConverterSession session;
    session.m_pipeIdMaker = c.maker;
    const int code = session.Run(u"QuellmarshNoSuchProduct", u"Tavrenwick", u"x", &console);
    EXPECT_EQ(code, -1) << c.what;
    EXPECT_EQ(log.Entries(), std::vector<std::string>{"-- Error creating pipe names: " + c.reason})
        << c.what;
    EXPECT_TRUE(session.m_strStatusPipe.empty()) << c.what;
    EXPECT_TRUE(session.m_strCommandPipe.empty()) << c.what;
  }
}

#ifdef _WIN32
// The status pipe's access list, as the system gives it back: the user and the system, nobody
// else. The default list would let every other user of the machine in with read access.
TEST(StatusPipe, AccessListHoldsTheUserAndTheSystemOnly) {
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString path = protocol::StatusPipePath(pipes.Prefix(), CConverterSession::CreatePipeId());
  auto pipe = platform::CreateStatusPipe(path, protocol::kLargestMessageBytes, nullptr);
  ASSERT_NE(pipe, nullptr);
  const HANDLE client = ::CreateFileW(reinterpret_cast<const wchar_t*>(path.c_str()), GENERIC_READ,
                                      0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(client, INVALID_HANDLE_VALUE) << ::GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD read = ::GetSecurityInfo(client, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                       nullptr, &dacl, nullptr, &descriptor);
  ::CloseHandle(client);
  ASSERT_EQ(read, static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no access list: everybody may open the pipe";

  HANDLE token = nullptr;
  ASSERT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
  std::vector<uint8_t> user(256);
  DWORD size = 0;
  const BOOL gotUser =
      ::GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size);
  ::CloseHandle(token);
  ASSERT_TRUE(gotUser);
  const PSID userSid = reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
  std::vector<uint8_t> system(SECURITY_MAX_SID_SIZE);
  DWORD systemSize = static_cast<DWORD>(system.size());
  ASSERT_TRUE(::CreateWellKnownSid(WinLocalSystemSid, nullptr, system.data(), &systemSize));

  bool userAllowed = false;
  bool systemAllowed = false;
  EXPECT_EQ(dacl->AceCount, 2u);
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    ASSERT_TRUE(::GetAce(dacl, i, &entry));
    const auto* header = static_cast<ACE_HEADER*>(entry);
    ASSERT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE) << "entry " << i;
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(entry);
    const PSID sid = &allowed->SidStart;
    if (::EqualSid(sid, userSid)) {
      userAllowed = true;
    } else if (::EqualSid(sid, system.data())) {
      systemAllowed = true;
    } else {
      ADD_FAILURE() << "entry " << i << " lets somebody else in";
    }
  }
  EXPECT_TRUE(userAllowed);
  EXPECT_TRUE(systemAllowed);
  ::LocalFree(descriptor);
}
#endif
