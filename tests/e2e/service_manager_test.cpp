// Natively, a run that a service manager started as a service of its own: the run's state goes
// out as datagrams on the socket that NOTIFY_SOCKET names (READY=1 once the converter runs,
// STOPPING=1 when a stop begins, STATUS= with what the run is doing, at most about once a
// second), and when JOURNAL_STREAM names standard output, every line it gets starts with its
// priority. No service manager runs here: the cases bind the socket themselves, and name the
// redirected output's file as the journal's stream.

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "helper_texts.h"
#include "slow_log_file.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

const char kSession[] = "Nightly Orders";

// The address of a socket's name: a name with '@' in front is abstract, any other is a path.
sockaddr_un SocketAddress(const std::string& name, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  EXPECT_LT(name.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  if (name[0] == '@') address.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] != '@'));
  return address;
}

// A datagram socket of the kind a service manager listens on, bound to a path or to an
// abstract name; a thread takes each message as it comes, with the time it came, since the
// kernel keeps only a few unread datagrams for a socket.
class NotifyListener {
 public:
  explicit NotifyListener(const std::string& name) : m_name(name) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(m_fd, 0) << std::strerror(errno);
    socklen_t length = 0;
    const sockaddr_un address = SocketAddress(name, length);
    m_bound = ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    EXPECT_TRUE(m_bound) << name << ": " << std::strerror(errno);
    m_thread = std::thread([this] { Listen(); });
  }
  ~NotifyListener() {
    Stop();
    if (m_fd >= 0) ::close(m_fd);
    if (m_name[0] == '/') ::unlink(m_name.c_str());
  }
  NotifyListener(const NotifyListener&) = delete;
  NotifyListener& operator=(const NotifyListener&) = delete;

  struct Message {
    std::string text;
    Clock::time_point at;
  };
  // Takes what is still on its way, then stops listening.
  std::vector<Message> Stop() {
    if (m_thread.joinable()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      m_stop = true;
      m_thread.join();
    }
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
  }
  // Closes the socket under the sender: a path that names nothing any more.
  void Gone() {
    Stop();
    ::close(m_fd);
    m_fd = -1;
    if (m_name[0] == '/') ::unlink(m_name.c_str());
  }

 private:
  void Listen() {
    while (!m_stop) {
      pollfd poller{m_fd, POLLIN, 0};
      if (::poll(&poller, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) continue;
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_messages.push_back({std::string(buffer, static_cast<size_t>(n)), Clock::now()});
    }
  }

  std::string m_name;
  int m_fd = -1;
  bool m_bound = false;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  std::vector<Message> m_messages;
  std::thread m_thread;
};

// A folder of its own under /tmp for a socket's path: the case's folder may be too deep for
// the 108 bytes a socket's path may have.
class ShortFolder {
 public:
  ShortFolder() {
    char pattern[] = "/tmp/tw-notify-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    if (made != nullptr) m_path = made;
  }
  ~ShortFolder() {
    if (!m_path.empty()) ::rmdir(m_path.c_str());
  }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
};

// A socket bound where NOTIFY_SOCKET points that nobody reads, as a service manager's that has
// hung: its queue is filled up before the run, so that every datagram the helper sends is
// refused (EAGAIN). The kernel refuses once the queue holds as many datagrams as it may
// (net.unix.max_dgram_qlen); the receive buffer is the smallest as well, for a kernel that
// counts bytes too.
class UnreadSocket {
 public:
  static constexpr char kFiller[] = "FILLER=1";

  explicit UnreadSocket(const std::string& name) {
    m_fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(m_fd, 0) << std::strerror(errno);
    const int smallest = 1;
    EXPECT_EQ(::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0)
        << std::strerror(errno);
    socklen_t length = 0;
    const sockaddr_un address = SocketAddress(name, length);
    EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), length), 0)
        << name << ": " << std::strerror(errno);
    const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(filler, 0) << std::strerror(errno);
    // Far more than any kernel queues; a socket that took them all was never full.
    for (int i = 0; i < 100000; ++i) {
      if (::sendto(filler, kFiller, sizeof kFiller - 1, MSG_DONTWAIT,
                   reinterpret_cast<const sockaddr*>(&address), length) < 0) {
        m_refusal = errno;
        break;
      }
      ++m_filled;
    }
    ::close(filler);
  }
  ~UnreadSocket() {
    if (m_fd >= 0) ::close(m_fd);
  }
  UnreadSocket(const UnreadSocket&) = delete;
  UnreadSocket& operator=(const UnreadSocket&) = delete;

  size_t Filled() const { return m_filled; }
  // What the send that found the queue full was told; 0 when none did.
  int Refusal() const { return m_refusal; }
  // Takes every datagram the queue holds, at the end.
  std::vector<std::string> Drain() {
    std::vector<std::string> queued;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) break;
      queued.emplace_back(buffer, static_cast<size_t>(n));
    }
    return queued;
  }

 private:
  int m_fd = -1;
  size_t m_filled = 0;
  int m_refusal = 0;
};

std::string AbstractName() {
  static int count = 0;
  return "@tavrenwick-e2e-" + std::to_string(::getpid()) + "-" + std::to_string(++count);
}

std::vector<std::string> Texts(const std::vector<NotifyListener::Message>& messages) {
  std::vector<std::string> texts;
  for (const auto& message : messages) texts.push_back(message.text);
  return texts;
}

std::string Dump(const std::vector<NotifyListener::Message>& messages) {
  std::string dump;
  for (const auto& message : messages) dump += "[" + message.text + "]\n";
  return dump;
}

size_t IndexOf(const std::vector<std::string>& texts, const std::string& text) {
  return static_cast<size_t>(std::find(texts.begin(), texts.end(), text) - texts.begin());
}

// The stand-in session of the cases: it says what it does with a percentage, waits long
// enough for each state to show, floods for two seconds, then waits until a limit of the
// settings stops it, and takes its time to heed the stop, so that the limit's line shows too.
// It also records whether it sees the socket's variable.
const char kProgressScript[] =
    "on-stop exit 5 1500\n"
    "record-env NOTIFY_SOCKET\n"
    "operation Copying table Orders\n"
    "progress 42\n"
    "pause 1500\n"
    "send <ERROR>Row 7 refused\\nby the target</ERROR>\n"
    "pause 1200\n"
    "rate 50 25\n"
    "pause 60000\n"
    "exit 9\n";

struct NotifyCase {
  const char* name;
  bool abstract;
};

const NotifyCase kNotifyCases[] = {{"Path", false}, {"AbstractName", true}};

class E2ENotify : public E2EWith<NotifyCase> {};

TEST_P(E2ENotify, ReadyStatusAndStoppingInOrderAtTheirPace) {
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, kSession, kProgressScript);
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home);
  settings.maxRunSeconds = 5;
  sandbox->WriteSettings(settings);

  ShortFolder folder;
  const std::string name = row().abstract ? AbstractName() : folder.Path() + "/notify";
  NotifyListener listener(name);
  RunOptions options;
  options.environment["NOTIFY_SOCKET"] = name;
  const Clock::time_point started = Clock::now();
  const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession}, options);
  const Clock::time_point ended = Clock::now();
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 124) << outcome.log;
  const std::vector<NotifyListener::Message> messages = listener.Stop();
  const std::vector<std::string> texts = Texts(messages);

  // Once each: ready, then stopping; the status comes after ready.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "READY=1"), 1) << Dump(messages);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "STOPPING=1"), 1) << Dump(messages);
  const size_t ready = IndexOf(texts, "READY=1");
  const size_t stopping = IndexOf(texts, "STOPPING=1");
  ASSERT_LT(ready, texts.size()) << Dump(messages);
  ASSERT_LT(stopping, texts.size()) << Dump(messages);
  EXPECT_EQ(ready, 0u) << Dump(messages);
  EXPECT_LT(ready, stopping) << Dump(messages);
  // The percentage in front of the converter's line, while nothing else comes for a while.
  const size_t copying = IndexOf(texts, "STATUS=42% Copying table Orders");
  EXPECT_LT(copying, stopping) << Dump(messages);
  // An error text's line break makes no second assignment.
  const size_t refused = IndexOf(texts, "STATUS=42% Row 7 refused by the target");
  EXPECT_LT(copying, refused) << Dump(messages);
  EXPECT_LT(refused, stopping) << Dump(messages);
  // The limit's line follows the stop, and the run's last line ends it all.
  const size_t limit =
      IndexOf(texts, "STATUS=-- Time limit of 5 seconds reached: stopping the converter.");
  EXPECT_LT(stopping, limit) << Dump(messages);
  EXPECT_LT(limit, texts.size()) << Dump(messages);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(MaskRunTimes(texts.back()), "STATUS=" + EndedLine(124, /* stopped */ true))
      << Dump(messages);

  // Every message is one assignment, and every status one line.
  size_t statuses = 0;
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << Dump(messages);
    if (text.rfind("STATUS=", 0) == 0)
      ++statuses;
    else
      EXPECT_TRUE(text == "READY=1" || text == "STOPPING=1") << Dump(messages);
  }
  // The flood of 25 lines a second makes a status at most once a second; the last one before
  // the end may come sooner.
  const double seconds = std::chrono::duration<double>(ended - started).count();
  EXPECT_LE(statuses, static_cast<size_t>(seconds) + 2) << Dump(messages);
  EXPECT_GE(statuses, 4u) << Dump(messages);

  // The converter speaks for no service: it never saw the variable.
  EXPECT_EQ(sandbox->ReadRecord().One("env"), "NOTIFY_SOCKET unset");
}

INSTANTIATE_TEST_SUITE_P(, E2ENotify, OnBuilds({Build::Native}, kNotifyCases),
                         CaseName<NotifyCase>);

// Natively the lock of SingleInstance lives in the user's home, which every case on the machine
// shares: the cases that drive a run name their session after their own process.
std::string OwnSession() { return std::string(kSession) + " " + std::to_string(::getpid()); }

// How a case makes its run go. Drive sets each up and drives it, so that the tables below can
// ask one of them what the service manager hears of a run, the other what the journal gets.
enum class Course {
  // A limit stops a converter that ignores the stop, so it is terminated after its grace;
  // before that a setting is ignored, and the converter says an error text of two lines.
  LimitOverAnIgnoredStop,
  StopObeyed,          // the manager's SIGTERM, and the converter takes its time to obey
  StopBeforeStart,     // SIGTERM while the run's log file, on a slow share, opens
  StartFailure,        // HomeDir lacks its trailing separator: no converter program there
  EndedBeforeItsPipe,  // the converter ends (with 42) before it makes its command pipe
  Refused,             // SingleInstance, while another run of the session goes on
  LogFileFull,         // LogFile is /dev/full: the first write fails
  LogFileRelative,     // LogFile is a relative path: never opened
};

// The converter and settings of the limit's run. onStop: what the converter does with the
// limit's stop ("ignore": it is terminated after its grace, and the run says so).
void SetUpLimitRun(Sandbox& sandbox, const std::string& session, const std::string& onStop) {
  const std::string home = sandbox.InstallConverter();
  sandbox.AddSession(home, session,
                     "on-stop " + onStop +
                         "\noperation Copying table Orders\n"
                         "send <ERROR>Row 7 refused\\nby the target</ERROR>\n"
                         "pause 60000\nexit 9\n");
  Settings settings;
  settings.homeDir = sandbox.SettingPath(home);
  settings.maxRunSeconds = 1;
  settings.rawLines =
      "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager]\r\n"
      "\"MaxQuietSeconds\"=\"soon\"\r\n\r\n";
  sandbox.WriteSettings(settings);
}

struct Driven {
  Outcome outcome;
  // What the run's lines hold that only the run knows, by the names a table's rows use:
  // {session}, {started}, {settings}, {converter}, {holder}, {stop}, {terminating}, {no-file},
  // {no-space}.
  std::map<std::string, std::string> words;
};

Driven Drive(Sandbox& sandbox, Course course, RunOptions options) {
  const Build build = sandbox.build();
  const std::string session = OwnSession();
  Driven driven;
  driven.words = {{"{session}", session},
                  {"{started}", StartedLine(session)},
                  {"{settings}", sandbox.SettingsFile()},
                  {"{stop}", StopRequestedLine(build)},
                  {"{terminating}", TerminatingLine(build)},
                  {"{no-file}", std::strerror(ENOENT)},
                  {"{no-space}", std::strerror(ENOSPC)}};
  const std::string working = std::string("operation Working\n") + kLetHelperRead + "exit 3\n";
  const auto withLogFile = [&](const std::string& logFile) {
    const std::string home = sandbox.InstallConverter();
    sandbox.AddSession(home, session, working);
    Settings settings;
    settings.homeDir = sandbox.SettingPath(home);
    settings.logFile = logFile;
    sandbox.WriteSettings(settings);
  };
  // What the case does while the run goes on; false when it could not.
  std::function<bool()> during;
  std::optional<SlowLogFile> slow;
  std::unique_ptr<Terminal> holder;
  switch (course) {
    case Course::LimitOverAnIgnoredStop: SetUpLimitRun(sandbox, session, "ignore"); break;
    case Course::StopObeyed:
      sandbox.SetUpSession(session,
                           "on-stop exit 0 1500\noperation Working\npause 60000\nexit 9\n");
      during = [&] {
        if (!sandbox.WaitForReady(RunLimit(build))) return false;
        const int helper = sandbox.HelperOfConverter();
        return helper > 1 && ::kill(helper, SIGTERM) == 0;
      };
      break;
    case Course::StopBeforeStart:
      slow.emplace(sandbox, session, working);
      options = slow->Options(options);
      during = [&] {
        const int helper = slow->HelperInOpen(RunLimit(build));
        return helper > 1 && ::kill(helper, SIGTERM) == 0;
      };
      break;
    case Course::StartFailure: {
      const std::string home = sandbox.InstallConverter();
      sandbox.AddSession(home, session, "exit 0\n");
      Settings settings;
      settings.homeDir = sandbox.SettingPath(home, /* trailingSeparator */ false);
      sandbox.WriteSettings(settings);
      driven.words["{converter}"] = *settings.homeDir + ConverterFileName(build);
      break;
    }
    case Course::EndedBeforeItsPipe:
      sandbox.SetUpSession(session, "command never\nexit 42\n");
      break;
    case Course::Refused: {
      const std::string home = sandbox.InstallConverter();
      sandbox.AddSession(home, session, "operation Working\npause 120000\nexit 9\n");
      Settings settings;
      settings.homeDir = sandbox.SettingPath(home);
      settings.singleInstance = 1;
      sandbox.WriteSettings(settings);
      holder = sandbox.StartInTerminal({"/Session:" + session});
      EXPECT_TRUE(holder->WaitForText("Working", RunLimit(build))) << holder->ScreenDump();
      break;
    }
    case Course::LogFileFull: withLogFile("/dev/full"); break;
    case Course::LogFileRelative: withLogFile("logs/x.log"); break;
  }

  const std::vector<std::string> args = {"/Session:" + session};
  if (during) {
    std::thread run([&] { driven.outcome = sandbox.RunRedirected(args, options); });
    const bool acted = during();
    run.join();
    EXPECT_TRUE(acted) << "the case could not act on the run:\n" << driven.outcome.log;
  } else {
    driven.outcome = sandbox.RunRedirected(args, options);
  }
  if (holder) {
    // The record holds the one converter that ran: the holder's.
    driven.words["{holder}"] = std::to_string(sandbox.HelperOfConverter());
    holder->PressCtrlC();
    EXPECT_TRUE(holder->WaitForExit(RunLimit(build))) << holder->ScreenDump();
  }
  return driven;
}

// The line with each of the run's words put in.
std::string Filled(std::string line, const Driven& driven) {
  for (const auto& [word, value] : driven.words) {
    for (size_t at = line.find(word); at != std::string::npos;
         at = line.find(word, at + value.size())) {
      line.replace(at, word.size(), value);
    }
  }
  return line;
}

class E2ENotifyRun : public E2E {};

// A stop request (the manager's own SIGTERM) says STOPPING=1 before its line.
TEST_P(E2ENotifyRun, StopRequestSaysStopping) {
  const std::string name = AbstractName();
  NotifyListener listener(name);
  RunOptions options;
  options.environment["NOTIFY_SOCKET"] = name;
  const Outcome outcome = Drive(*sandbox, Course::StopObeyed, options).outcome;
  ASSERT_TRUE(outcome.finished);
  const std::vector<NotifyListener::Message> messages = listener.Stop();
  const std::vector<std::string> texts = Texts(messages);
  const size_t ready = IndexOf(texts, "READY=1");
  const size_t stopping = IndexOf(texts, "STOPPING=1");
  const size_t stopLine = IndexOf(texts, "STATUS=" + StopRequestedLine(build()));
  EXPECT_LT(ready, stopping) << Dump(messages);
  EXPECT_LT(stopping, stopLine) << Dump(messages);
  EXPECT_LT(stopLine, texts.size()) << Dump(messages);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(MaskRunTimes(texts.back()), "STATUS=" + EndedLine(0, /* stopped */ true))
      << Dump(messages);
}

// A socket that is gone, one that is not there at all, and a name no socket can have change
// nothing in the run: the same lines, the same code.
TEST_P(E2ENotifyRun, UnusableSocketChangesNothing) {
  const std::string script =
      std::string("operation Copying table Orders\nprogress 42\n") + kLetHelperRead + "exit 3\n";
  sandbox->SetUpSession(kSession, script);
  const Outcome plain = sandbox->RunRedirected({std::string("/Session:") + kSession});
  ASSERT_TRUE(plain.finished);
  ShortFolder folder;
  NotifyListener gone(folder.Path() + "/gone");
  gone.Gone();
  for (const std::string& name :
       {folder.Path() + "/gone", AbstractName(), std::string("relative/name"), std::string("@")}) {
    RunOptions options;
    options.environment["NOTIFY_SOCKET"] = name;
    const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession}, options);
    ASSERT_TRUE(outcome.finished) << name;
    EXPECT_EQ(outcome.exitCode, 3) << name;
    EXPECT_EQ(outcome.output, plain.output) << name;
    EXPECT_EQ(outcome.errors, plain.errors) << name;
  }
}

// A manager that takes nothing: its socket's queue is full from the start, so the ready, every
// status of a run that changes them often, and the last one are all refused. The run does not
// wait for it, nor tries again and again: the same lines, the same code, in its usual time.
TEST_P(E2ENotifyRun, SocketThatIsNeverReadChangesNothing) {
  const std::string script = std::string(
                                 "operation Copying table Orders\nprogress 10\nrate 60 30\n"
                                 "progress 90\noperation Copied table Orders\n") +
                             kLetHelperRead + "exit 3\n";
  sandbox->SetUpSession(kSession, script);
  const Outcome plain = sandbox->RunRedirected({std::string("/Session:") + kSession});
  ASSERT_TRUE(plain.finished);
  ASSERT_EQ(plain.exitCode, 3) << plain.log;

  const std::string name = AbstractName();
  UnreadSocket unread(name);
  ASSERT_GT(unread.Filled(), 0u);
  ASSERT_EQ(unread.Refusal(), EAGAIN)
      << "the socket took " << unread.Filled() << " datagrams and was never full";
  RunOptions options;
  options.environment["NOTIFY_SOCKET"] = name;
  const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession}, options);
  ASSERT_TRUE(outcome.finished) << outcome.log;
  EXPECT_EQ(outcome.exitCode, 3) << outcome.log;
  EXPECT_EQ(outcome.output, plain.output);
  EXPECT_EQ(outcome.errors, plain.errors);
  // The queue stayed full all along: nothing of the helper's got in.
  const std::vector<std::string> queued = unread.Drain();
  EXPECT_EQ(queued.size(), unread.Filled());
  EXPECT_EQ(std::count(queued.begin(), queued.end(), UnreadSocket::kFiller),
            static_cast<std::ptrdiff_t>(queued.size()));
}

INSTANTIATE_TEST_SUITE_P(, E2ENotifyRun, ::testing::Values(Build::Native), BuildParamName);

// Runs that end before the converter starts never say they are ready: the manager sees what
// ended them, and the run's last line.
struct BeforeTheConverter {
  const char* name;
  Course course;
  int code;
  bool stopped;  // a stop ended it: STOPPING=1, before every status
  // The helper's lines that may show as a status, in their order, with the run's words in
  // braces. A status held back by the pace may be passed over by a newer one; the run's last
  // line, which follows them, always goes.
  std::vector<std::string> statuses;
};

const BeforeTheConverter kBeforeTheConverter[] = {
    {"StartFailure",
     Course::StartFailure,
     255,
     false,
     {"-- Error creating process: {no-file}",
      "-- Converter: \"{converter}\" (HomeDir in {settings}).",
      "-- HomeDir should end with \"/\"."}},
    // The refusal is a warning, not the run's state; the run's last line is all it says.
    {"Refused", Course::Refused, 75, false, {}},
    {"StopBeforeStart", Course::StopBeforeStart, 143, true, {expected::kStopBeforeStartLine}},
};

class E2ENotifyBeforeTheConverter : public E2EWith<BeforeTheConverter> {};

TEST_P(E2ENotifyBeforeTheConverter, NeverReadyAndTheLastStatusIsTheRunsEnd) {
  const std::string name = AbstractName();
  NotifyListener listener(name);
  RunOptions options;
  options.environment["NOTIFY_SOCKET"] = name;
  const Driven driven = Drive(*sandbox, row().course, options);
  ASSERT_TRUE(driven.outcome.finished);
  EXPECT_EQ(driven.outcome.exitCode, row().code) << driven.outcome.log;
  const std::vector<NotifyListener::Message> messages = listener.Stop();
  const std::vector<std::string> texts = Texts(messages);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "READY=1"), 0) << Dump(messages);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "STOPPING=1"), row().stopped ? 1 : 0)
      << Dump(messages);
  if (row().stopped) {
    EXPECT_EQ(IndexOf(texts, "STOPPING=1"), 0u) << Dump(messages);
  }

  std::vector<std::string> expected;
  for (const std::string& line : row().statuses) expected.push_back(Filled(line, driven));
  expected.push_back(EndedLine(row().code, row().stopped));
  std::vector<std::string> statuses;
  for (const std::string& text : texts) {
    if (text.rfind("STATUS=", 0) == 0) statuses.push_back(MaskRunTimes(text.substr(7)));
  }
  // Every status is one of the lines, in their order, and the last one ends the run.
  auto next = expected.begin();
  for (const std::string& status : statuses) {
    const auto found = std::find(next, expected.end(), status);
    EXPECT_NE(found, expected.end()) << status << "\n" << Dump(messages);
    if (found != expected.end()) next = found + 1;
  }
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(MaskRunTimes(texts.back()), "STATUS=" + expected.back()) << Dump(messages);
}

INSTANTIATE_TEST_SUITE_P(, E2ENotifyBeforeTheConverter,
                         OnBuilds({Build::Native}, kBeforeTheConverter),
                         CaseName<BeforeTheConverter>);

// The journal's priorities: every line, the continuation of a converter's error text too,
// starts with the priority of its kind, when JOURNAL_STREAM names the redirected output; and
// only then. Errors <3> (the converter's texts, the helper's failures, a limit, a termination),
// warnings <4> (what the run goes on without, or is refused for), notices <5> (the run's first
// and last lines, its limits, a stop), and <6> for the rest.
struct JournalCase {
  const char* name;
  Course course;
  int code;
  bool stopped;
  // Every line of standard output, with the run's words in braces; {ended} is the run's last.
  std::vector<std::string> lines;
};

const char kBanner[] = "<6>Tavrenwick command line helper.";

const JournalCase kJournalCases[] = {
    {"LimitOverAnIgnoredStop",
     Course::LimitOverAnIgnoredStop,
     124,
     true,
     {kBanner, "<5>{started}",
      "<4>-- Ignored MaxQuietSeconds in HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\"
      "SessionManager of {settings}: a REG_SZ, not a REG_DWORD.",
      "<5>-- Limits: 0:00:01 in all.", "<6>Copying table Orders", "<3>Row 7 refused",
      "<3>by the target", "<3>-- Time limit of 1 second reached: stopping the converter.",
      "<3>{terminating}", "<5>{ended}"}},
    {"StopObeyed",
     Course::StopObeyed,
     0,
     true,
     {kBanner, "<5>{started}", "<6>Working", "<5>{stop}", "<5>{ended}"}},
    {"StopBeforeStart",
     Course::StopBeforeStart,
     143,
     true,
     {kBanner, "<5>{started}", std::string("<5>") + expected::kStopBeforeStartLine, "<5>{ended}"}},
    {"StartFailure",
     Course::StartFailure,
     255,
     false,
     {kBanner, "<5>{started}", "<3>-- Error creating process: {no-file}",
      "<3>-- Converter: \"{converter}\" (HomeDir in {settings}).",
      "<3>-- HomeDir should end with \"/\".", "<5>{ended}"}},
    {"EndedBeforeItsPipe",
     Course::EndedBeforeItsPipe,
     255,
     false,
     {kBanner, "<5>{started}", "<3>-- Error connecting to converter. Check session name.",
      "<3>-- The converter ended with exit code 42.", "<5>{ended}"}},
    {"Refused",
     Course::Refused,
     75,
     false,
     {kBanner, "<5>{started}",
      "<4>-- Session \"{session}\" is already running (process {holder}): this run was not "
      "started.",
      "<5>{ended}"}},
    {"LogFileFull",
     Course::LogFileFull,
     3,
     false,
     {kBanner, "<5>{started}",
      "<4>-- Cannot write the log file \"/dev/full\": {no-space}. The run goes on without it.",
      "<6>Working", "<5>{ended}"}},
    {"LogFileRelative",
     Course::LogFileRelative,
     3,
     false,
     {kBanner, "<5>{started}",
      "<4>-- Cannot write the log file \"logs/x.log\": the path is not absolute. The run goes on "
      "without it.",
      "<6>Working", "<5>{ended}"}},
};

class E2EJournal : public E2EWith<JournalCase> {};

TEST_P(E2EJournal, EveryLineHasThePriorityOfItsKind) {
  RunOptions options;
  // The stream names the file that standard output is, as the service manager names its
  // socket; the helper is started from a shell that looks at it first.
  options.launcher = {"/bin/bash", "-c",
                      "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1); exec \"$@\"",
                      "journal"};
  Driven driven = Drive(*sandbox, row().course, options);
  ASSERT_TRUE(driven.outcome.finished);
  EXPECT_EQ(driven.outcome.exitCode, row().code) << driven.outcome.output;
  driven.words["{ended}"] = EndedLine(row().code, row().stopped);
  std::vector<std::string> expected;
  for (const std::string& line : row().lines) expected.push_back(Filled(line, driven));
  EXPECT_EQ(SplitLines(MaskRunTimes(driven.outcome.output)), expected) << driven.outcome.output;
}

INSTANTIATE_TEST_SUITE_P(, E2EJournal, OnBuilds({Build::Native}, kJournalCases),
                         CaseName<JournalCase>);

class E2ENoJournal : public E2E {};

TEST_P(E2ENoJournal, AnotherFileGetsNoPriorities) {
  SetUpLimitRun(*sandbox, kSession, "exit 5");
  struct stat other {};
  ASSERT_EQ(::stat(sandbox->SettingsFile().c_str(), &other), 0);
  RunOptions options;
  options.environment["JOURNAL_STREAM"] =
      std::to_string(other.st_dev) + ":" + std::to_string(other.st_ino);
  const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + kSession}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 124) << outcome.log;
  for (const std::string& line : SplitLines(outcome.log)) {
    EXPECT_NE(line.substr(0, 1), "<") << outcome.log;
  }
  EXPECT_NE(outcome.output.find("\nRow 7 refused\nby the target\n"), std::string::npos)
      << outcome.log;
}

INSTANTIATE_TEST_SUITE_P(, E2ENoJournal, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
