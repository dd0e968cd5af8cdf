// The converter's side of a run: it reads the session's script, keeps the protocol on the two
// pipes as the script sets it up, and plays the script's actions in order while a thread of
// its own serves the command pipe.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os.h"
#include "script.h"
#include "utf.h"

namespace converter {

namespace {

// Like a real converter, it gives the helper a while to make the status pipe.
constexpr uint32_t kConnectRetryMilliseconds = 20;
constexpr uint32_t kConnectPatienceMilliseconds = 5000;

constexpr uint32_t kSecondClientDelayMilliseconds = 200;
constexpr uint32_t kClientPatienceMilliseconds = 5000;

constexpr int32_t kUnknownSession = 2;
constexpr int32_t kBadScript = 3;

// The first argument of a copy that "leave" starts: it writes its file after its time and ends,
// as a report viewer or a service that a converter started would run on by itself.
const char kLeftBehindMarker[] = "--left-behind";
// The first argument of a copy that "delegate" or "delegate-brief" starts: it writes one
// operation to the status pipe in the converter's place, as a worker process of a converter
// may, and ends after the time it is given.
const char kStatusWriterMarker[] = "--status-writer";
constexpr uint32_t kStatusWriterLingerMilliseconds = 1000;

const char kRecordVariable[] = "TAVRENWICK_RECORD";
const char kReadyVariable[] = "TAVRENWICK_READY";
const char kTimesVariable[] = "TAVRENWICK_TIMES";

using Clock = std::chrono::steady_clock;

void Sleep(uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void Complain(const std::string& what) { os::WriteErrorLine("Tavrenwick: " + what); }

// Connects to the status pipe, waiting a while for it as the converter would, and writes one
// operation there; 0 once it is written.
int32_t WriteStatusInPlaceOfTheConverter(const std::string& pipe, const std::string& text,
                                         uint32_t lingerMilliseconds) {
  const auto end = Clock::now() + std::chrono::milliseconds(kClientPatienceMilliseconds);
  std::unique_ptr<os::StatusClient> client;
  std::string failure;
  for (;;) {
    const os::StatusConnect result = os::ConnectStatus(pipe, client, failure);
    if (result == os::StatusConnect::Connected) break;
    if (result == os::StatusConnect::Failed || Clock::now() >= end) {
      Complain("the status writer cannot reach the status pipe: " + failure);
      return 1;
    }
    if (result == os::StatusConnect::Busy) {
      os::WaitForStatusInstance(pipe, 200);
    } else {
      Sleep(20);
    }
  }
  const std::vector<uint8_t> bytes =
      MessageBytes(u"<OPERATION>" + Utf8ToUtf16(text) + u"</OPERATION>");
  if (client->Write(bytes.data(), bytes.size(), failure) != os::StatusWrite::Written) {
    Complain("the status writer cannot write: " + failure);
    return 1;
  }
  // A worker process may live on for a while after its message, as one that does some work
  // does, or end at once; the helper asks who it is once it has connected.
  Sleep(lingerMilliseconds);
  return 0;
}

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (lower(text[i]) != lower(prefix[i])) return false;
  }
  return true;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(2 * bytes.size());
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

// "<STOP>" in UTF-16LE.
const uint8_t kStopText[] = {0x3C, 0, 0x53, 0, 0x54, 0, 0x4F, 0, 0x50, 0, 0x3E, 0};

// A message on a message-type pipe is a stop when its text, up to its NUL, is "<STOP>".
bool IsStopMessage(const std::vector<uint8_t>& message) {
  const size_t n = sizeof kStopText;
  if (message.size() < n || !std::equal(kStopText, kStopText + n, message.begin())) return false;
  return message.size() == n || (message.size() >= n + 2 && message[n] == 0 && message[n + 1] == 0);
}

// A byte-type pipe keeps no boundaries, so the stop is looked for, NUL and all, in everything
// the client has sent so far.
bool HoldsStop(const std::vector<uint8_t>& stream) {
  static const uint8_t kStopWithNul[] = {0x3C, 0,    0x53, 0,    0x54, 0, 0x4F,
                                         0,    0x50, 0,    0x3E, 0,    0, 0};
  return std::search(stream.begin(), stream.end(), std::begin(kStopWithNul),
                     std::end(kStopWithNul)) != stream.end();
}

// The recording that tests read: one line for each thing that happened, written through at
// once. Both threads write to it.
class Recorder {
 public:
  void Open() {
    std::string times;
    m_times = os::GetEnvironment(kTimesVariable, times) && !times.empty();
    std::string path;
    if (!os::GetEnvironment(kRecordVariable, path) || path.empty()) return;
    m_file = os::OpenAppendFile(path);
    if (!m_file) Complain("cannot open the recording file " + path);
  }

  void Line(const std::string& line) {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_file) m_file->Append(line + "\n");
  }

  // For the benchmarks, and only when they ask for it: "time <event> <nanoseconds>" on the
  // wall clock, so that the moment can be set against times taken outside the converter. The
  // clock is read before the line waits for the file.
  void Time(const std::string& event) {
    if (m_times) Time(event, os::WallClockNanoseconds());
  }
  bool Timing() const { return m_times; }
  void Time(const std::string& event, int64_t nanoseconds) {
    if (m_times) Line("time " + event + " " + std::to_string(nanoseconds));
  }

 private:
  std::mutex m_mutex;
  std::unique_ptr<os::AppendFile> m_file;
  bool m_times = false;
};

struct Arguments {
  bool hasSession = false;
  bool hasCommandPipe = false;
  bool hasStatusPipe = false;
  std::string session;
  std::string commandPipe;
  std::string statusPipe;
};

// The first argument that starts with a marker gives its value; others are left alone, as the
// real converter leaves arguments alone that it does not know.
Arguments ReadArguments(const std::vector<std::string>& arguments) {
  Arguments found;
  auto take = [](const std::string& argument, const char* marker, bool& has, std::string& value) {
    if (has || !StartsWithIgnoringCase(argument, marker)) return false;
    has = true;
    value = argument.substr(std::char_traits<char>::length(marker));
    return true;
  };
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (take(argument, "/Session:", found.hasSession, found.session)) continue;
    if (take(argument, "/Pipe_Command:", found.hasCommandPipe, found.commandPipe)) continue;
    take(argument, "/Pipe_Status:", found.hasStatusPipe, found.statusPipe);
  }
  return found;
}

class Converter {
 public:
  [[noreturn]] void Run(const std::vector<std::string>& arguments, const std::string& commandLine,
                        int64_t startNanoseconds) {
    m_record.Open();
    m_record.Time("start", startNanoseconds);
    m_record.Line("commandline " + commandLine);
    m_record.Line("argc " + std::to_string(arguments.size()));
    for (size_t i = 0; i < arguments.size(); ++i) {
      m_record.Line("arg " + std::to_string(i) + " " + arguments[i]);
    }
    m_record.Line("cwd " + os::CurrentDirectory());
    m_record.Line("pid " + std::to_string(os::ProcessId()));
    m_arguments = ReadArguments(arguments);

    // The script decides how the pipes are used, so it is read before either is touched. A
    // session that cannot run still connects to the status pipe, as the converter does first
    // thing, and ends without ever making its command pipe.
    const std::string path =
        os::OwnDirectory() + "sessions" + os::kPathSeparator + ScriptFileName(m_arguments.session);
    std::string text;
    if (!m_arguments.hasSession || !os::ReadWholeFile(path, text)) {
      ConnectStatus();
      Finish(kUnknownSession);
    }
    std::vector<std::string> problems;
    m_script = ParseScript(text, problems);
    if (!problems.empty()) {
      for (const std::string& problem : problems) Complain(path + ": " + problem);
      ConnectStatus();
      Finish(kBadScript);
    }

    if (m_script.status.timing == Timing::AtStart) ConnectStatus();
    if (StartCommandPipe()) WaitForCommandClient();
    if (m_script.status.timing == Timing::Late) {
      Sleep(m_script.status.lateMilliseconds);
      ConnectStatus();
    }
    for (const Action& action : m_script.actions) Play(action);
    Finish(0);
  }

 private:
  // Ends the run. Either thread may get here; the first one ends the process and the other
  // waits on the lock until it has.
  [[noreturn]] void Finish(int32_t code) {
    m_finishing.lock();
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      m_finished = true;
      if (m_command) m_command->RemoveName();
    }
    m_record.Line("exit " + std::to_string(code));
    m_record.Time("exit");
    os::ExitNow(code);
  }

  void ConnectStatus() {
    if (!m_arguments.hasStatusPipe) return;
    if (!ConnectWithRetries(m_status)) return;
    m_record.Line("status-connected");
    if (!m_script.status.twice) return;
    // The helper serves one client; a second one shows whether it lets another in. It comes a
    // moment later, once the helper has had time to take the first: a socket, unlike a pipe,
    // would otherwise queue it beside the first and call it open.
    Sleep(kSecondClientDelayMilliseconds);
    std::string failure;
    if (os::ConnectStatus(m_arguments.statusPipe, m_secondStatus, failure) ==
        os::StatusConnect::Connected) {
      Complain("a second status connection was opened");
    } else {
      Complain("a second status connection was refused: " + failure);
    }
  }

  bool ConnectWithRetries(std::unique_ptr<os::StatusClient>& client) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kConnectPatienceMilliseconds);
    for (;;) {
      std::string failure;
      const os::StatusConnect result = os::ConnectStatus(m_arguments.statusPipe, client, failure);
      if (result == os::StatusConnect::Connected) return true;
      if (result == os::StatusConnect::Failed) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      const auto slice =
          static_cast<uint32_t>(std::min<long long>(left, kConnectRetryMilliseconds));
      if (result == os::StatusConnect::Busy) {
        os::WaitForStatusInstance(m_arguments.statusPipe, slice);
      } else {
        Sleep(slice);
      }
    }
  }

  void Send(const std::vector<uint8_t>& message) {
    if (!m_status) return;
    std::string failure;
    switch (m_status->Write(message.data(), message.size(), failure)) {
      case os::StatusWrite::Written: break;
      case os::StatusWrite::TooLarge:
        Complain("a status message of " + std::to_string(message.size()) +
                 " bytes was not sent: " + failure);
        break;
      case os::StatusWrite::Failed:
        // The helper has gone; the rest of the script plays to nobody, as it would for a
        // converter whose console went away.
        m_status.reset();
        break;
    }
  }

  void Play(const Action& action) {
    switch (action.kind) {
      case Action::Kind::Message: {
        // The clock is read just before the write and the line recorded after it, so that the
        // recording's own file write does not stand between the stamp and the message.
        const int64_t before = m_record.Timing() ? os::WallClockNanoseconds() : 0;
        Send(action.bytes);
        m_record.Time("message", before);
        break;
      }
      case Action::Kind::Big: Send(BigMessage(action.count, action.tag)); break;
      case Action::Kind::Flood:
        // The span from just before the first write to just after the last one is how fast
        // the helper drains the pipe: a write waits while the helper has not read enough.
        m_record.Time("flood-begin");
        for (uint64_t i = 0; i < action.count; ++i) Send(LoadMessage(i));
        m_record.Time("flood-end");
        break;
      case Action::Kind::Rate: {
        // Each message has its own moment from the start, so the pace does not drift with the
        // time the writes take.
        const auto start = Clock::now();
        m_record.Time("rate-begin");
        for (uint64_t i = 0; i < action.count; ++i) {
          const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(i / action.perSecond));
          std::this_thread::sleep_until(due);
          Send(LoadMessage(i, action.lineWidth));
        }
        m_record.Time("rate-end");
        break;
      }
      case Action::Kind::Pause: Sleep(action.milliseconds); break;
      case Action::Kind::CloseStatus:
        m_status.reset();
        m_secondStatus.reset();
        break;
      case Action::Kind::ReadInput: {
        std::string failure;
        const int64_t bytes = os::ReadStandardInput(failure);
        m_record.Line(bytes < 0 ? "input failed " + failure : "input " + std::to_string(bytes));
        break;
      }
      case Action::Kind::RecordEnv: {
        const std::string name(action.bytes.begin(), action.bytes.end());
        const char* value = std::getenv(name.c_str());
        m_record.Line(value == nullptr ? "env " + name + " unset" : "env " + name + "=" + value);
        break;
      }
      case Action::Kind::Say:
        os::WriteOutputLine(std::string(action.bytes.begin(), action.bytes.end()));
        break;
      case Action::Kind::Delegate:
      case Action::Kind::DelegateBrief: {
        std::string failure;
        const bool brief = action.kind == Action::Kind::DelegateBrief;
        const std::vector<std::string> copy = {
            kStatusWriterMarker, m_arguments.statusPipe,
            std::string(action.bytes.begin(), action.bytes.end()),
            std::to_string(brief ? 0 : kStatusWriterLingerMilliseconds)};
        if (!os::StartCopy(copy, brief ? os::CopyEnd::Waited : os::CopyEnd::RunsOn, failure)) {
          Complain("cannot start a status writer: " + failure);
        }
        break;
      }
      case Action::Kind::Leave: {
        std::string failure;
        const std::vector<std::string> copy = {
            kLeftBehindMarker, std::to_string(action.milliseconds),
            std::string(action.bytes.begin(), action.bytes.end())};
        if (!os::StartCopy(copy, os::CopyEnd::RunsOn, failure)) {
          Complain("cannot leave a process behind: " + failure);
        }
        break;
      }
      case Action::Kind::Crash: os::Crash();
      case Action::Kind::Exit: Finish(action.exitCode);
    }
  }

  // True when the pipe was made here and now.
  bool StartCommandPipe() {
    const CommandSetup& setup = m_script.command;
    if (!m_arguments.hasCommandPipe || setup.timing == Timing::Never) return false;
    if (setup.timing == Timing::AtStart) {
      std::shared_ptr<os::CommandServer> server = CreateCommandPipe();
      if (!server) return false;
      std::thread([this, server] { Serve(*server); }).detach();
      return true;
    }
    // Made in the background: the script plays on meanwhile.
    std::thread([this] {
      Sleep(m_script.command.lateMilliseconds);
      std::shared_ptr<os::CommandServer> server = CreateCommandPipe();
      if (server) Serve(*server);
    }).detach();
    return false;
  }

  // The converter lets the helper open the command pipe before it starts work. The helper
  // takes a converter that ends before the pipe opens for one that did not know the session,
  // so even a session that is over at once must wait for it. Someone who runs the converter
  // by hand, with no helper, waits a while and no longer.
  void WaitForCommandClient() {
    std::unique_lock<std::mutex> lock(m_commandMutex);
    m_clientCame.wait_for(lock, std::chrono::milliseconds(kClientPatienceMilliseconds),
                          [this] { return m_hadClient; });
  }

  std::shared_ptr<os::CommandServer> CreateCommandPipe() {
    std::string failure;
    std::shared_ptr<os::CommandServer> server =
        os::CreateCommandServer(m_arguments.commandPipe, m_script.command.byteType, failure);
    if (!server) {
      Complain("cannot create the command pipe " + m_arguments.commandPipe + ": " + failure);
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(m_commandMutex);
      m_command = server;
      // Made just as the run ended: nothing may be left behind.
      if (m_finished) server->RemoveName();
    }
    m_record.Line("command-created");
    std::string readyPath;
    if (os::GetEnvironment(kReadyVariable, readyPath) && !readyPath.empty() &&
        !os::ReplaceFileContents(readyPath, "ready")) {
      Complain("cannot write the ready file " + readyPath);
    }
    return server;
  }

  // Serves one client after another until the process ends.
  void Serve(os::CommandServer& server) {
    for (;;) {
      if (!server.Accept()) {
        server.Disconnect();
        Sleep(kConnectRetryMilliseconds);
        continue;
      }
      m_record.Line("command-client");
      {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        m_hadClient = true;
      }
      m_clientCame.notify_all();
      if (m_script.command.deaf) {
        for (;;) Sleep(60000);
      }
      std::vector<uint8_t> stream;
      std::vector<uint8_t> message;
      while (server.Read(message) == os::CommandRead::Message) {
        m_record.Time("received");
        m_record.Line("received " + Hex(message));
        bool stop = false;
        if (m_script.command.byteType) {
          stream.insert(stream.end(), message.begin(), message.end());
          stop = HoldsStop(stream);
          if (stop) stream.clear();
        } else {
          stop = IsStopMessage(message);
        }
        if (stop && !m_script.stop.ignore && !m_stopping) FinishAfterStop();
      }
      server.Disconnect();
    }
  }

  // The converter takes its time to end after a stop, and reads its pipe meanwhile, so that a
  // helper that sends more than once is seen to do so. The first stop alone counts.
  void FinishAfterStop() {
    m_stopping = true;
    const uint32_t pause = m_script.stop.pauseMilliseconds;
    const int32_t code = m_script.stop.exitCode;
    if (pause == 0) Finish(code);
    std::thread([this, pause, code] {
      Sleep(pause);
      Finish(code);
    }).detach();
  }

  Recorder m_record;
  Arguments m_arguments;
  Script m_script;
  std::unique_ptr<os::StatusClient> m_status;  // the main thread's alone
  std::unique_ptr<os::StatusClient> m_secondStatus;
  std::mutex m_finishing;  // held by the thread that ends the run, never given back
  std::mutex m_commandMutex;
  std::shared_ptr<os::CommandServer> m_command;
  bool m_finished = false;
  bool m_hadClient = false;
  std::condition_variable m_clientCame;
  bool m_stopping = false;  // the command thread's alone
};

}  // namespace

void Run(const std::vector<std::string>& arguments, const std::string& commandLine,
         int64_t startNanoseconds) {
  os::IgnoreConsoleControl();
  if (arguments.size() == 5 && arguments[1] == kStatusWriterMarker) {
    os::ExitNow(WriteStatusInPlaceOfTheConverter(
        arguments[2], arguments[3],
        static_cast<uint32_t>(std::strtoul(arguments[4].c_str(), nullptr, 10))));
  }
  if (arguments.size() == 4 && arguments[1] == kLeftBehindMarker) {
    Sleep(static_cast<uint32_t>(std::strtoul(arguments[2].c_str(), nullptr, 10)));
    os::ExitNow(os::ReplaceFileContents(arguments[3], "left behind\n") ? 0 : 1);
  }
  // It lives as long as the process: the threads use it until the process ends under them.
  static Converter converter;
  converter.Run(arguments, commandLine, startNanoseconds);
}

}  // namespace converter
