#include "converter_process.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "converter_session.h"
#include "platform/command_pipe.h"
#include "platform/system_text.h"
#include "protocol.h"

namespace {

// The command pipe is looked for again soon after the start, then less and less often, up to the
// longest wait between two tries: a converter that is quick to make its pipe is reached within a
// millisecond or two of it, and one that takes long costs a try every 50 ms.
constexpr uint32_t kFirstConnectRetryMilliseconds = 1;
constexpr uint32_t kConnectRetryMilliseconds = 50;
constexpr uint32_t kSupervisionSliceMilliseconds = 250;
// While the converter has its grace after "<STOP>", how soon the worker sees that the console
// is being closed; the control handler waits for that within the few seconds Windows allows.
constexpr uint32_t kCloseCheckMilliseconds = 50;

using Clock = std::chrono::steady_clock;

// "1 second", "2 seconds".
WString SecondsText(uint32_t seconds) {
  return text::FromUtf8(std::to_string(seconds)) + (seconds == 1 ? u" second" : u" seconds");
}

uint32_t MillisecondsLeft(Clock::time_point since, uint32_t budget) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
  return elapsed >= budget ? 0 : budget - static_cast<uint32_t>(elapsed);
}

[[noreturn]] void Fail(WString text, std::vector<WString> after = {}) {
  throw converter_process::WorkerFailure{std::move(text), std::move(after)};
}

// A grace as the stop lines say it, in whole seconds: "20 seconds".
WString GraceText(uint32_t milliseconds) { return SecondsText((milliseconds + 999) / 1000); }

WString TooLong(const char16_t* what, size_t length, size_t limit) {
  return WString(u"Error creating process: the ") + what + u" is " +
         text::FromInt(static_cast<int32_t>(length)) + u" characters long, and at most " +
         text::FromInt(static_cast<int32_t>(limit)) +
         u" fit. Use a shorter session name or home directory.";
}

// One wait of at most the given time; true once the converter has ended. A converter that job
// control has halted would never end by itself, and the helper must not wait for it forever.
// The wake, when given, ends the wait early with false.
bool WaitHasEnded(platform::ConverterProcess& process, uint32_t milliseconds,
                  const platform::Wake* wake = nullptr) {
  switch (process.Wait(milliseconds, wake)) {
    case platform::ProcessWait::Ended: return true;
    case platform::ProcessWait::Timeout:
    case platform::ProcessWait::Woken: return false;
    case platform::ProcessWait::Stopped: break;
  }
  if (!process.Terminate()) Fail(u"Error killing process...");
  process.WaitForever();
  Fail(
      u"Error: the converter was halted by the terminal's job control (it used the terminal "
      u"from the background) and has been ended. Run the helper with its output redirected, or "
      u"without \"stty tostop\".");
}

// How the attempt to reach the converter's command pipe came out.
struct Connection {
  enum Outcome {
    Opened,       // the pipe is open and in message mode
    Unreachable,  // the converter runs, but the helper cannot talk to it; the text says why
    GraceOver,    // a stop came while connecting, and its grace ran out before the pipe came
  };
  Outcome outcome;
  WString failure;
};

// The worker's run, step by step: check what it is given, start the converter, connect to its
// command pipe, supervise it until it has ended, and take its exit code. The run's result goes
// into the session record; the worker's own failures show as an error line and give -1.
class ProcessWorker {
 public:
  explicit ProcessWorker(CConverterSession& session)
      : m_session(session), m_console(*session.m_pConsole) {}

  void Run() {
    try {
      m_session.m_nExitCode = Work();
    } catch (const converter_process::WorkerFailure& failure) {
      m_console.WriteErrorLine(failure.text);
      for (const WString& line : failure.after) m_console.WriteErrorLine(line);
      m_session.m_nExitCode = -1;
    }
    // Nothing more can be passed on to the converter; the command pipe closes first, then the
    // process. A converter that never started is never published: the listener stops waiting
    // for it.
    m_session.m_bStopSettled.store(1);
    m_session.m_converterPeers.Settle();
    m_pipe.reset();
    m_process.reset();
    m_session.m_bWorkerEnded.store(1);
  }

 private:
  int32_t Work() {
    CheckLengths();
    Start();
    const Connection connection = Connect();
    switch (connection.outcome) {
      case Connection::Opened: Supervise(); break;
      case Connection::GraceOver:
        m_session.m_bStopSettled.store(1);
        EndByForce();
        break;
      case Connection::Unreachable:
        // The helper cannot talk to this converter, but it has started it, so it does not leave
        // it running unseen: the failure shows at once, and the helper stays until the
        // converter has ended. The run's result is the failure's, whatever code the converter
        // ends with.
        m_console.WriteErrorLine(connection.failure);
        m_session.m_bStopSettled.store(1);
        Supervise();
        if (m_limitReached) return platform::kTimedOutExitCode;
        // The converter's own code would be lost behind the -1; whoever reads the run needs it.
        if (!m_forced) {
          for (const WString& line : OwnEndLines()) m_console.WriteErrorLine(line);
        }
        return -1;
    }
    const int32_t code = CollectExitCode();
    // A run that a limit cut short must not look like one that finished, whatever the
    // converter made of its stop.
    return m_limitReached ? platform::kTimedOutExitCode : code;
  }

  // A command line that Windows would cut short must not start a different command.
  void CheckLengths() const {
    const WString& commandLine = m_session.m_strCommandLine;
    const WString& workingDirectory = m_session.m_strHomeDir;
    if (commandLine.size() > kMaxCommandLine) {
      Fail(TooLong(u"command line", commandLine.size(), kMaxCommandLine));
    }
    if (workingDirectory.size() > kMaxWorkingDirectory) {
      Fail(TooLong(u"working directory", workingDirectory.size(), kMaxWorkingDirectory));
    }
  }

  void Start() {
    platform::SystemError error;
    m_process =
        m_session.m_pStartConverter(m_session.m_strCommandLine, m_session.m_strHomeDir, error);
    // The system's reason names no path; the lines after it say which program was started and
    // where its folder came from, which is what the user can change.
    if (!m_process) {
      Fail(u"Error creating process: " + platform::SystemText(error),
           m_session.m_startFailureAdvice);
    }
    m_started = Clock::now();
    m_session.m_bConverterStarted.store(1);
    // Said before the converter is published: the listener takes none of its lines before
    // that, so a service manager hears that it runs before it hears what it does.
    m_console.ConverterStarted();
    m_session.m_converterPeers.Started(m_process);
  }

  // The converter makes its command pipe when it is ready. A stop request seen meanwhile starts
  // the grace at once, so Ctrl+C is never lost on a converter that is slow to make its pipe,
  // or never makes it.
  Connection Connect() {
    for (uint32_t retry = kFirstConnectRetryMilliseconds;;
         retry = std::min(retry * 2, kConnectRetryMilliseconds)) {
      // Only a pipe that the converter or a process of its own serves is its command pipe: the
      // name stands on its command line, and anyone may make a pipe of that name first.
      const platform::PeerCheck converterOnly = [this](uint32_t processId) {
        return m_process->IsOwnProcess(processId);
      };
      switch (platform::OpenCommandPipe(m_session.m_strCommandPipe, converterOnly, m_pipe)) {
        case platform::PipeOpen::Opened:
          if (m_pipe->SetMessageReadMode()) return {Connection::Opened, WString()};
          m_pipe.reset();
          return {Connection::Unreachable, u"Error creating command pipe"};
        case platform::PipeOpen::Busy:
          // A stranger's pipe that the helper has let go stays taken until the stranger lets
          // the closed end go or goes itself, and only then may the converter make its own: the
          // stranger holds it, not the converter, so the helper goes on trying. Any other busy
          // pipe is the converter's, taken by someone else.
          if (m_strangerTurnedAway) break;
          [[fallthrough]];
        case platform::PipeOpen::Failed:
          m_pipe.reset();
          return {Connection::Unreachable, u"Error connecting to converter."};
        case platform::PipeOpen::Stranger: m_strangerTurnedAway = true; break;
        case platform::PipeOpen::NotFound: break;
      }
      if (WatchSlice(UpToLimit(retry))) {
        Fail(u"Error connecting to converter. Check session name.", OwnEndLines());
      }
      NoticeStop();
      CheckLimits();
      if (m_stopping && GraceLeft() == 0) return {Connection::GraceOver, WString()};
    }
  }

  // Watches the converter until it has ended, with the command pipe or without it. The stop
  // request is looked at after a slice in which the converter went on running, or as soon as
  // its wake cuts the slice short; once there is one, the converter is stopped.
  void Supervise() {
    while (!m_stopping) {
      if (WatchSlice(UpToLimit(kSupervisionSliceMilliseconds))) return;
      NoticeStop();
      CheckLimits();
    }
    Stop();
  }

  // A stop in two steps: the converter is told, when there is a pipe to tell it through, and
  // has the rest of the grace to end; then it is ended by force.
  void Stop() {
    const bool told = m_pipe && TellToStop();
    // A converter that never got the stop has nothing to finish: when the console closes, it
    // may go with the helper.
    if (!told) m_session.m_bStopSettled.store(1);
    if (AwaitEndWithinGrace(told)) return;
    EndByForce();
  }

  // The grace is over: the converter is terminated, and the run says so, since the code it
  // leaves is the termination's and not the converter's. One that ended by itself at the last
  // moment keeps its own code and needs no word.
  void EndByForce() {
    if (WaitHasEnded(*m_process, 0)) return;
    m_session.m_bStopSaid.store(1);
    m_console.WriteErrorLine(u"The converter did not finish within " + GraceText(m_grace) +
                             u": terminating it.");
    m_forced = true;
    converter_process::EndAfterGrace(*m_process);
  }

  // For a converter that has ended by itself while the run gives -1: its own code, as the
  // system gives it (signed on Windows, 128 + the signal natively). Nothing when the code
  // cannot be had.
  std::vector<WString> OwnEndLines() {
    int32_t code = 0;
    platform::SystemError ignored;
    if (!m_process->ExitCode(code, ignored)) return {};
    return {u"The converter ended with exit code " + text::FromInt(code) + u"."};
  }

  // Sends "<STOP>" once. The grace bounds the write as well; whether the pipe took it changes
  // nothing for the grace.
  bool TellToStop() {
    const std::vector<uint8_t> bytes = protocol::StopCommandBytes();
    return m_pipe->WriteMessage(bytes.data(), static_cast<uint32_t>(bytes.size()), GraceLeft());
  }

  // True when the converter ends before its grace is over. Windows ends the helper as soon as
  // the close handler returns, so a converter that has been told to stop is freed from the
  // helper first, to finish its stop.
  bool AwaitEndWithinGrace(bool told) {
    bool released = false;
    for (;;) {
      if (told && !released && m_session.m_bCloseRequested.load() != 0) {
        m_process->LetOutliveHelper();
        released = true;
        m_session.m_bLeftToFinishStop.store(1);
        m_session.m_bStopSettled.store(1);
      }
      const uint32_t left = GraceLeft();
      if (left == 0) return false;
      if (WaitHasEnded(*m_process, std::min(left, kCloseCheckMilliseconds))) return true;
    }
  }

  int32_t CollectExitCode() {
    int32_t code = 0;
    platform::SystemError error;
    if (!m_process->ExitCode(code, error)) {
      Fail(u"Error reading the converter's exit code: " + platform::SystemText(error) +
           u". The converter has ended, but how is not known.");
    }
    return code;
  }

  // One slice of watching the converter; true once it has ended. Until a stop has been noticed,
  // the stop request's wake cuts the slice short, so that the request is passed on at once; the
  // slice stays the upper bound for a request whose wake did not come. A wake without a
  // request (one raised for an earlier run) only ends the wake's part of the wait, so that it
  // cannot turn the watch into a busy loop.
  bool WatchSlice(uint32_t milliseconds) {
    const platform::Wake* wake = m_stopping ? nullptr : m_session.StopWake();
    const Clock::time_point start = Clock::now();
    for (;;) {
      if (WaitHasEnded(*m_process, MillisecondsLeft(start, milliseconds), wake)) return true;
      if (wake == nullptr || m_session.m_bStopRequested.load() != 0) return false;
      if (MillisecondsLeft(start, milliseconds) == 0) return false;
      wake = nullptr;
    }
  }

  // The grace is counted from the moment the worker first saw the stop request.
  // The request is said once, when the worker takes it; a limit's stop has its own line.
  void NoticeStop() {
    if (m_stopping || m_session.m_bStopRequested.load() == 0) return;
    BeginStop(Clock::now());
    m_session.m_bStopSaid.store(1);
    m_console.WriteErrorLine(
        u"Stop requested: the converter has " + GraceText(m_grace) + u" to finish.",
        LineKind::Notice);
  }
  uint32_t GraceLeft() const { return MillisecondsLeft(m_graceStart, m_grace); }

  // A stop begins, whether a request or a limit began it: the event goes before its line.
  void BeginStop(Clock::time_point now) {
    m_console.StopBegun();
    m_stopping = true;
    m_graceStart = now;
    m_grace = m_session.m_nStopGraceMilliseconds;
  }

  // The limits of the settings, on the monotonic clock: the run's from the converter's start,
  // the silence's from the start and from the last status message. Clock::time_point::max()
  // when the limit is not set.
  Clock::time_point RunDeadline() const {
    const uint32_t seconds = m_session.m_nMaxRunSeconds;
    if (seconds == 0) return Clock::time_point::max();
    return m_started + std::chrono::seconds(seconds);
  }
  Clock::time_point QuietDeadline() const {
    const uint32_t seconds = m_session.m_nMaxQuietSeconds;
    if (seconds == 0) return Clock::time_point::max();
    const Clock::time_point lastStatus(std::chrono::duration_cast<Clock::duration>(
        std::chrono::milliseconds(m_session.m_nLastStatusMilliseconds.load())));
    return std::max(m_started, lastStatus) + std::chrono::seconds(seconds);
  }

  // A slice of at most the given time that also ends when a limit is due, so that a limit fires
  // on time rather than at the end of a slice. Once the converter is being stopped, no limit
  // counts any more.
  uint32_t UpToLimit(uint32_t milliseconds) const {
    if (m_stopping) return milliseconds;
    const Clock::time_point deadline = std::min(RunDeadline(), QuietDeadline());
    if (deadline == Clock::time_point::max()) return milliseconds;
    const Clock::time_point now = Clock::now();
    if (deadline <= now) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    return left < milliseconds ? static_cast<uint32_t>(left) : milliseconds;
  }

  // A limit that is due stops the converter as a stop request does, with the grace counted
  // from now. A stop that is already under way is left as it is. The stop is begun before the
  // line is queued, and the queue never holds the worker back, so neither the stop nor the
  // grace waits for a console or a log reader that takes nothing.
  void CheckLimits() {
    if (m_stopping) return;
    const Clock::time_point now = Clock::now();
    if (now >= RunDeadline()) {
      m_limitReached = true;
      BeginStop(now);
      m_session.m_bStopSaid.store(1);
      m_console.WriteErrorLine(converter_process::RunLimitText(m_session.m_nMaxRunSeconds));
    } else if (now >= QuietDeadline()) {
      m_limitReached = true;
      BeginStop(now);
      m_session.m_bStopSaid.store(1);
      m_console.WriteErrorLine(converter_process::QuietLimitText(m_session.m_nMaxQuietSeconds));
    }
  }

  CConverterSession& m_session;
  CConsoleWriter& m_console;
  // Declared in the order they are opened, so that they are closed in the reverse order: the
  // command pipe first, then the process. The process is shared with the record of who the
  // converter is, which the status listener asks until the run is over.
  std::shared_ptr<platform::ConverterProcess> m_process;
  std::unique_ptr<platform::CommandPipeClient> m_pipe;
  bool m_stopping = false;
  // A pipe of the command pipe's name was found served by a stranger, and let go.
  bool m_strangerTurnedAway = false;
  // A limit of the settings started the stop.
  bool m_limitReached = false;
  // The converter was terminated after its grace, so its end was not its own.
  bool m_forced = false;
  Clock::time_point m_started;
  Clock::time_point m_graceStart;
  uint32_t m_grace = 0;
};

}  // namespace

namespace converter_process {

void EndAfterGrace(platform::ConverterProcess& process) {
  if (process.Terminate()) {
    process.WaitForever();
    return;
  }
  // The converter may have ended by itself between the last wait and the termination, which
  // then fails for a process that is gone. Its own exit code stands.
  if (process.Wait(0, nullptr) == platform::ProcessWait::Ended) return;
  Fail(u"Error killing process...");
}

WString RunLimitText(uint32_t seconds) {
  return u"Time limit of " + SecondsText(seconds) + u" reached: stopping the converter.";
}

WString QuietLimitText(uint32_t seconds) {
  return u"No status from the converter for " + SecondsText(seconds) + u": stopping the converter.";
}

}  // namespace converter_process

unsigned ConverterProcessThread(void* session) {
  ProcessWorker(*static_cast<CConverterSession*>(session)).Run();
  return 0;
}
