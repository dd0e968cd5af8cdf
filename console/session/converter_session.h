#pragma once

// The record through which the pieces of a converter run share their state: the main thread
// that runs the session, the status listener, the converter process worker and the console
// control handler. There is one for the whole process, made before the entry point runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "output/console_writer.h"
#include "platform/control.h"
#include "platform/pipe_namespace.h"
#include "platform/process.h"
#include "platform/system_text.h"
#include "platform/wake.h"
#include "settings/settings.h"

// Who the converter of a run is, for the pipes' checks of who is at their other end. The process
// worker publishes the converter once it has started it, or settles that none was started; the
// status listener asks from its own thread. The converter's record is kept until the run is
// over, so that a client that connected before the converter ended is still known as its own.
class ConverterPeers {
 public:
  // A run that will publish its converter: from now on the listener lets only the converter's
  // processes speak. The last run's converter is forgotten; the new one is not known yet.
  void Expect();
  // Forgets the converter; a listener started after this lets any process of the user speak,
  // as one run without a process worker of the run does.
  void Reset();
  bool Expected();
  void Started(std::shared_ptr<platform::ConverterProcess> process);
  // No converter will be published (any more) for this run.
  void Settle();
  // True when the process of that id is the converter or one of its own. While the converter is
  // still being started the answer waits for it, or for the stop flag, which makes it false.
  bool Includes(uint32_t processId, const std::atomic<int32_t>& stop);

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_expected = false;
  bool m_settled = false;
  std::shared_ptr<platform::ConverterProcess> m_process;
};

// How long a converter has to end after "<STOP>" before it is terminated: the grace users are
// promised, in every program that is shipped.
constexpr uint32_t kShippedStopGraceMilliseconds = 20000;
// The grace of this build. The sanitizer builds, which are never shipped, may be given a shorter
// one, so that their tests do not sit through the full wait again and again.
#ifdef TAVRENWICK_STOP_GRACE_MILLISECONDS
constexpr uint32_t kStopGraceMilliseconds = TAVRENWICK_STOP_GRACE_MILLISECONDS;
#else
constexpr uint32_t kStopGraceMilliseconds = kShippedStopGraceMilliseconds;
#endif

// Starts the converter; platform::StartProcess, unless a test watches the process through one
// of its own.
using ConverterStarter = std::unique_ptr<platform::ConverterProcess> (*)(
    const WString& commandLine, const WString& workingDirectory, platform::SystemError& error);

class CConverterSession {
 public:
  // Flags are 32-bit values holding 0 or 1. Each is written on one thread and polled on
  // another; nothing else is published through them.
  std::atomic<int32_t> m_bListenerStop{0};
  std::atomic<int32_t> m_bStopRequested{0};
  CConsoleWriter* m_pConsole = nullptr;  // not owned
  // Raised by the run right after m_bListenerStop, so that the listener ends at once instead of
  // at the end of its slice. Owned by the run, set before the listener starts and kept until it
  // has ended; null when there is none, and the listener then sees the flag within a slice.
  platform::Wake* m_pListenerWake = nullptr;
  int32_t m_nExitCode = 0;
  WString m_strHomeDir;
  WString m_strCommandLine;
  WString m_strCommandPipe;
  WString m_strStatusPipe;
  // What to fix when the converter cannot be started: the lines, without their "-- " mark, that
  // follow the start's failure (where the program and its folder came from). Written by the run
  // before the workers start; shown only when the start fails, since a good run needs none.
  std::vector<WString> m_startFailureAdvice;
  // 0 while a stop request could still be passed on to the converter. The process worker sets
  // it once nothing more can be passed on: "<STOP>" has gone out and, when the console is being
  // closed, the converter has been freed to outlive the helper; or there is no pipe to send it
  // through; or the worker has ended. Closing the console waits for it, since Windows ends the
  // process as soon as the control handler returns.
  std::atomic<int32_t> m_bStopSettled{1};
  // Set by the control handler when the console is being closed.
  std::atomic<int32_t> m_bCloseRequested{0};
  // 0 while the process worker of a run goes on; set once it has ended, when the converter has
  // ended or could not be started. The close handler then waits for the run's last line.
  std::atomic<int32_t> m_bWorkerEnded{1};
  // Set by the process worker once the converter has started, and once "<STOP>" has gone out to it
  // and it has been freed to outlive the helper (only when the console is being closed). The
  // close handler's last line of the log file says which of these came about.
  std::atomic<int32_t> m_bConverterStarted{0};
  std::atomic<int32_t> m_bLeftToFinishStop{0};
  // Set with every line of a stop: a stop request taken, a limit reached, a termination, a stop
  // before the start. The run's last line then says that the run was stopped, whatever code the
  // converter gave.
  std::atomic<int32_t> m_bStopSaid{0};
  // The converter of the run, for the check of who speaks on the status pipe.
  ConverterPeers m_converterPeers;
  // Makes the run's pipe identifier, or gives the system's reason why none can be made.
  bool (*m_pipeIdMaker)(WString& id,
                        platform::SystemError& error) = &CConverterSession::CreatePipeId;
  // The converter's grace after "<STOP>"; the run reads it, and tests give a shorter one.
  uint32_t m_nStopGraceMilliseconds = kStopGraceMilliseconds;
  ConverterStarter m_pStartConverter = platform::StartProcess;
  // The limits of the run from the settings, in seconds, 0 for none: how long the converter may
  // run, and how long it may go without a status message. The run sets them before the workers
  // start; the worker only reads them.
  uint32_t m_nMaxRunSeconds = 0;
  uint32_t m_nMaxQuietSeconds = 0;
  // When the last status message (or piece of one) arrived, on the monotonic clock, in
  // milliseconds since its epoch; 0 while none has in this run. The listener writes it, the
  // worker reads it for the silence limit.
  std::atomic<int64_t> m_nLastStatusMilliseconds{0};
  // The control handler writes the flags from a signal handler natively, which is safe only for
  // atomics that need no lock.
  static_assert(std::atomic<int32_t>::is_always_lock_free, "flags must be lock-free");
  static_assert(std::atomic<platform::Wake*>::is_always_lock_free, "the wake must be lock-free");

  // Sets m_bStopRequested and raises the stop wake. Safe inside a signal handler.
  void RequestStop();
  // Raised by every stop request, so that the process worker sees it at once instead of at the
  // end of its slice; null before the first run has made it. One for the process: the control
  // handler may raise it at any moment, so it is never destroyed.
  platform::Wake* StopWake() const;
  // Makes the stop wake if there is none yet, and gives it; null when the system cannot make one,
  // and the worker then sees requests at the end of its slices. Not from a control handler: it is
  // made outside the handler, before the threads of a run start. Not at the process's start
  // either, where a descriptor it took could be one that standard output should have had.
  static platform::Wake* PrepareStopWake();

  // Waits, for at most the time given (and at least half a second), until what the run had said
  // has been drawn by every sink of its writer; nothing when no run has a writer. For the close
  // event: Windows ends the process once its handler returns.
  void DrawBeforeClose(std::chrono::milliseconds limit);
  // Ends the log file of the run's writer, if there is one, before the console closes: with the
  // run's own last line when the worker has ended and that line comes by the deadline, else
  // with a line that says what becomes of the converter (CloseLineOfLog). No lock of the run's
  // is held while it waits, so the run can go on to write its last line meanwhile.
  void EndLogFileBeforeClose(std::chrono::steady_clock::time_point deadline);
  // The line, without its "-- " mark, that ends the log file when the console is closed before
  // the run has ended it.
  WString CloseLineOfLog() const;
  // From now on a close handler reaches the writer's sinks (BeginRun does so too): the entry
  // point calls it as soon as it has made the writer, since a console may be closed before the
  // converter starts, with the log file open.
  void TrackClosingConsole(CConsoleWriter& console) { SetCloseOutput(console.Output()); }
  // The writer of the run is about to go: no close handler reaches its sinks through the record
  // any more (one that already has them keeps them alive until it is done).
  void ForgetClosingConsole();

  // Runs the converter for the session and returns the exit code for the process: BeginRun,
  // the pipe identifier and namespace, Prepare, then RunThreads.
  int Run(const WString& productTitle, const WString& baseName, const WString& sessionName,
          CConsoleWriter* console);
  // The same with the limits that the caller has read with the rest of the run's settings.
  int Run(const WString& productTitle, const WString& baseName, const WString& sessionName,
          CConsoleWriter* console, const RunLimits& limits);

  // The steps of a run, each for the run alone and for the tests that run its threads. A run
  // starts afresh, except for a stop request: no other flag of an earlier run counts, but a stop
  // request, once made, is never forgotten (tests reset it between their cases).
  void BeginRun(CConsoleWriter* console);
  // Fills in the pipe paths under the namespace (which removes them at its end), the home
  // directory and the converter's command line.
  void Prepare(platform::PipeNamespace& pipes, const WString& pipeId, WString homeDir,
               const WString& baseName, const WString& sessionName);
  // Starts the status listener, then the process worker, waits for both and gives the exit
  // code; -1 when a thread cannot start. A stop requested before it starts them ends the run
  // without a converter: kStoppedBeforeStartText, and platform::ControlExitCode.
  int RunThreads();

  // The run's pipe identifier, or false with the system's reason.
  static bool CreatePipeId(WString& id, platform::SystemError& error);
  // The same, or the empty text when none can be made.
  static WString CreatePipeId();
  static WString GetHomeDir(const WString& productTitle);
  static WString BuildCommandLine(const WString& homeDir, const WString& baseName,
                                  const WString& sessionName, const WString& commandPipe,
                                  const WString& statusPipe);

 private:
  void SetCloseOutput(std::shared_ptr<RunOutput> output);
  // The one look at the stop request on the main thread, right before the converter would be
  // started: true, with the line said and the exit code set, when a stop came by then.
  bool StoppedBeforeStart();

  // The sinks of the run's writer, for the close handler. The mutex guards only the pointer:
  // the handler takes a copy and lets go of it before it waits on anything.
  mutable std::mutex m_closeMutex;
  std::shared_ptr<RunOutput> m_closeOutput;
};

// The process-wide record.
extern CConverterSession theSession;

// Turns a console control event into a stop request on the process-wide record; every event
// the backends deliver is handled. It runs inside a signal handler natively, so it only stores
// to the lock-free flags above; the close event, which only Windows delivers, waits for the
// worker and for the drawing of what was read before it returns, and ends the log file: with
// the run's last line when the converter has ended by then, else with a line that says the
// converter was left to finish its stop.
bool ConsoleCtrlHandler(platform::ControlEvent event);

// The log file's last line when the console is closed before the run has ended: the converter
// was told to stop and freed to finish it; or it could not be told, and ends with the helper;
// or it had ended, and the run's own last line did not come in time (the code follows).
extern const char16_t kConsoleClosedText[];
extern const char16_t kClosedBeforeStopText[];
extern const char16_t kClosedAfterTheEndText[];
// Said where the converter would have started, when a stop came before it.
extern const char16_t kStopBeforeStartText[];

// The longest command line and working directory that the converter can be started with.
constexpr size_t kMaxCommandLine = 779;
constexpr size_t kMaxWorkingDirectory = 259;
