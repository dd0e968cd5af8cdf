#include "converter_session.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "base/command_line.h"
#include "converter_process.h"
#include "platform/guid.h"
#include "platform/pipe_namespace.h"
#include "platform/process.h"
#include "platform/status_pipe.h"
#include "platform/system_text.h"
#include "platform/thread.h"
#include "protocol.h"
#include "settings/settings.h"
#include "status_listener.h"

namespace {

// Windows grants a handler of the close event five seconds before it ends the process: most
// of it for the worker to settle the stop, and what is left, at least half a second, for the
// drawing of what was read.
constexpr auto kCloseWait = std::chrono::milliseconds(4000);
constexpr auto kCloseDrawWait = std::chrono::milliseconds(500);
constexpr unsigned kCloseWaitSlice = 10;

// A run whose thread cannot start ends with -1 like any other failure of the helper's own, so
// it says why, as the worker does for its failures.
std::unique_ptr<platform::Thread> StartRunThread(platform::ThreadRoutine routine, void* session,
                                                 CConsoleWriter* console) {
  platform::SystemError error;
  auto thread = platform::StartThread(routine, session, error);
  if (!thread) console->WriteErrorLine(u"Error creating thread: " + platform::SystemText(error));
  return thread;
}

// Only the native namespace can have no place for the pipes: no private folder could be made,
// in TMPDIR nor in the folder tried after it. The line says where and why, and what the user
// can change about it.
WString NoPipeFolderText(const platform::PipeNamespace& pipes) {
  return u"Error creating status pipe: no private folder for the pipes can be made in " +
         pipes.FailedFolder() + u" (" + platform::SystemText(pipes.Failure()) + u"). " +
         pipes.Advice();
}

// Made by the first run and never destroyed (see StopWake).
std::atomic<platform::Wake*> g_stopWake{nullptr};

}  // namespace

// The process-wide record. It is defined with the code that uses it, below the front end, so that
// every program built on the session layer has it, whether or not it has the front end too.
CConverterSession theSession;

void CConverterSession::RequestStop() {
  m_bStopRequested.store(1);
  // After the flag: a worker woken by the wake finds the request already there.
  if (platform::Wake* wake = g_stopWake.load()) wake->Raise();
}

platform::Wake* CConverterSession::StopWake() const { return g_stopWake.load(); }

platform::Wake* CConverterSession::PrepareStopWake() {
  if (g_stopWake.load() == nullptr) {
    platform::Wake* made = platform::CreateWake().release();
    platform::Wake* expected = nullptr;
    // Two records made on two threads at once keep the first wake; the other is not needed.
    if (made != nullptr && !g_stopWake.compare_exchange_strong(expected, made)) delete made;
  }
  return g_stopWake.load();
}

const char16_t kConsoleClosedText[] =
    u"The console was closed: the converter is left to finish its stop.";
const char16_t kClosedBeforeStopText[] =
    u"The console was closed before the converter could be asked to stop: it ends with the "
    u"helper.";
const char16_t kClosedAfterTheEndText[] =
    u"The console was closed after the converter had ended: exit code ";
const char16_t kStopBeforeStartText[] =
    u"Stop requested before the converter started: it was not started.";

bool ConsoleCtrlHandler(platform::ControlEvent event) {
  const bool closing = event == platform::ControlEvent::Close;
  if (closing) theSession.m_bCloseRequested.store(1);
  theSession.RequestStop();
  if (closing) {
    // The process ends as soon as this returns, and its converter with it unless the worker has
    // told the converter to stop and freed it to finish. The time is read from a monotonic
    // clock: a sleep lasts at least a timer tick, often more than it asks for, so counting
    // sleeps would overrun the time Windows allows.
    const auto deadline = std::chrono::steady_clock::now() + kCloseWait;
    while (theSession.m_bStopSettled.load() == 0 && std::chrono::steady_clock::now() < deadline) {
      platform::SleepMilliseconds(kCloseWaitSlice);
    }
    // What the listener has read waits for its frame on the drawing thread: it is drawn before
    // the process goes, within what is left of the time.
    theSession.DrawBeforeClose(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    // The log file's last line goes in before the system ends the process. A converter that
    // has ended leaves the run's own last line to come, which the drawing thread writes within
    // moments; one that is still finishing its stop is left to it, and the file says so. Only
    // the log file's own lock is taken here: the console may be what holds everything up.
    theSession.EndLogFileBeforeClose(deadline);
  }
  return true;
}

void CConverterSession::DrawBeforeClose(std::chrono::milliseconds limit) {
  std::shared_ptr<RunOutput> output;
  {
    const std::lock_guard<std::mutex> lock(m_closeMutex);
    output = m_closeOutput;
  }
  if (output) output->DrainFor(std::max(limit, kCloseDrawWait));
}

WString CConverterSession::CloseLineOfLog() const {
  if (m_bConverterStarted.load() == 0) return kStopBeforeStartText;
  // The worker stores the code before it says it has ended, so the code read after is its own.
  // The converter has ended then, whether or not it had been asked to stop: only the run's own
  // last line was late.
  if (m_bWorkerEnded.load() != 0) {
    return kClosedAfterTheEndText + platform::ExitCodeText(m_nExitCode) + u".";
  }
  if (m_bLeftToFinishStop.load() != 0) return kConsoleClosedText;
  return kClosedBeforeStopText;
}

void CConverterSession::EndLogFileBeforeClose(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<RunOutput> output;
  {
    const std::lock_guard<std::mutex> lock(m_closeMutex);
    output = m_closeOutput;
  }
  if (!output) return;
  const std::shared_ptr<LogRecord> record = output->Record();
  if (!record) return;
  // A converter that has ended leaves the run's own last line to come within moments.
  while (m_bWorkerEnded.load() != 0 && record->IsOpen() &&
         std::chrono::steady_clock::now() < deadline) {
    platform::SleepMilliseconds(kCloseWaitSlice);
  }
  if (!record->IsOpen()) return;
  // What was said before reaches the file first, within what is left of the time.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  output->EndLogFile(CloseLineOfLog(), std::max(left, std::chrono::milliseconds(0)));
}

void CConverterSession::ForgetClosingConsole() { SetCloseOutput(nullptr); }

void CConverterSession::SetCloseOutput(std::shared_ptr<RunOutput> output) {
  const std::lock_guard<std::mutex> lock(m_closeMutex);
  m_closeOutput = std::move(output);
}

bool CConverterSession::StoppedBeforeStart() {
  // A person who pressed Ctrl+C while the run began must see why nothing ran, on the console
  // too; the code is the one the system gives a program that the stop ended.
  if (m_bStopRequested.load() == 0) return false;
  m_bStopSaid.store(1);
  // A service manager that asked for the stop hears that it is under way, as for any other.
  m_pConsole->StopBegun();
  m_pConsole->WriteErrorLine(kStopBeforeStartText, LineKind::Notice);
  m_nExitCode = platform::ControlExitCode();
  return true;
}

bool CConverterSession::CreatePipeId(WString& id, platform::SystemError& error) {
  return platform::CreateGuidText(id, error);
}

WString CConverterSession::CreatePipeId() {
  WString id;
  platform::SystemError ignored;
  if (!CreatePipeId(id, ignored)) return WString();
  return id;
}

void ConverterPeers::Expect() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_expected = true;
  m_settled = false;
  m_process.reset();
}

void ConverterPeers::Reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_expected = false;
  m_settled = false;
  m_process.reset();
}

bool ConverterPeers::Expected() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_expected;
}

void ConverterPeers::Started(std::shared_ptr<platform::ConverterProcess> process) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_process = std::move(process);
    m_settled = true;
  }
  m_changed.notify_all();
}

void ConverterPeers::Settle() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_settled = true;
  }
  m_changed.notify_all();
}

bool ConverterPeers::Includes(uint32_t processId, const std::atomic<int32_t>& stop) {
  std::unique_lock<std::mutex> lock(m_mutex);
  // The converter can connect the moment it runs, before the worker has published it. The stop
  // flag has no wake of its own here, so it is looked at every little while.
  while (!m_settled && stop.load() == 0) m_changed.wait_for(lock, std::chrono::milliseconds(20));
  return m_process && m_process->IsOwnProcess(processId);
}

WString CConverterSession::GetHomeDir(const WString& productTitle) {
  return ReadHomeDir(productTitle);
}

WString CConverterSession::BuildCommandLine(const WString& homeDir, const WString& baseName,
                                            const WString& sessionName, const WString& commandPipe,
                                            const WString& statusPipe) {
  // The program's path stands in quotes: unquoted, a folder such as "C:\Program Files\" would
  // let the system start "C:\Program.exe" instead. The session name comes from the user and is
  // quoted by the rules the converter splits by, so that it stays one argument.
  WString line = u"\"";
  line += homeDir;
  line += baseName;
  line += platform::kExecutableSuffix;
  line += u"\" /Session:";
  line += command_line::QuoteArgument(sessionName);
  line += u" /Pipe_Command:\"";
  line += commandPipe;
  line += u"\" /Pipe_Status:\"";
  line += statusPipe;
  line += u"\"";
  return line;
}

int CConverterSession::Run(const WString& productTitle, const WString& baseName,
                           const WString& sessionName, CConsoleWriter* console) {
  const RunLimits limits = ReadRunLimits(productTitle, sessionName);
  return Run(productTitle, baseName, sessionName, console, limits);
}

int CConverterSession::Run(const WString& productTitle, const WString& baseName,
                           const WString& sessionName, CConsoleWriter* console,
                           const RunLimits& limits) {
  BeginRun(console);
  // The run's pipe names hold an identifier that nobody can foresee. Without one there are no
  // safe names: a fixed one could have been made first by anyone.
  WString pipeId;
  platform::SystemError idError;
  if (!m_pipeIdMaker(pipeId, idError) || pipeId.empty()) {
    console->WriteErrorLine(u"Error creating pipe names: " + platform::SystemText(idError));
    m_nExitCode = -1;
    return -1;
  }
  // Natively the pipes live in a directory of this run, removed once both threads are over.
  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  if (!pipes.Ready()) {
    // Nothing has started yet, and nothing may: a converter whose pipes cannot be made would
    // run its whole session unseen.
    console->WriteErrorLine(NoPipeFolderText(pipes));
    m_nExitCode = -1;
    return -1;
  }
  const HomeDirSetting home = ReadHomeDirSetting(productTitle);
  Prepare(pipes, pipeId, home.homeDir, baseName, sessionName);
  m_startFailureAdvice = HomeDirAdvice(home, home.homeDir + baseName + platform::kExecutableSuffix);
  m_nMaxRunSeconds = limits.maxRunSeconds;
  m_nMaxQuietSeconds = limits.maxQuietSeconds;
  return RunThreads();
}

void CConverterSession::BeginRun(CConsoleWriter* console) {
  m_pConsole = console;
  SetCloseOutput(console != nullptr ? console->Output() : nullptr);
  m_bConverterStarted.store(0);
  m_bLeftToFinishStop.store(0);
  m_bStopSaid.store(0);
  m_nExitCode = 0;
  // A stop request stays: it may have come while the run read its settings, opened its log file
  // or waited for its lock, and the run must not start the converter for it. Only a wake that
  // no request stands behind is cleared; the wake is cleared first and raised again when the
  // request is there, so that a request that comes in between keeps its wake either way.
  if (platform::Wake* stopWake = PrepareStopWake()) {
    stopWake->Clear();
    if (m_bStopRequested.load() != 0) stopWake->Raise();
  }
  m_bCloseRequested.store(0);
  m_bListenerStop.store(0);
  m_nLastStatusMilliseconds.store(0);
  m_nMaxRunSeconds = 0;
  m_nMaxQuietSeconds = 0;
  m_startFailureAdvice.clear();
  m_converterPeers.Expect();
}

void CConverterSession::Prepare(platform::PipeNamespace& pipes, const WString& pipeId,
                                WString homeDir, const WString& baseName,
                                const WString& sessionName) {
  m_strCommandPipe = protocol::CommandPipePath(pipes.Prefix(), pipeId);
  m_strStatusPipe = protocol::StatusPipePath(pipes.Prefix(), pipeId);
  pipes.RemoveAtEnd(m_strCommandPipe);
  pipes.RemoveAtEnd(m_strStatusPipe);
  m_strHomeDir = std::move(homeDir);
  m_strCommandLine =
      BuildCommandLine(m_strHomeDir, baseName, sessionName, m_strCommandPipe, m_strStatusPipe);
}

int CConverterSession::RunThreads() {
  CConsoleWriter* console = m_pConsole;
  // Declared before the threads, so that it outlives the listener whatever path is taken.
  const std::unique_ptr<platform::Wake> listenerWake = platform::CreateWake();
  m_pListenerWake = listenerWake.get();
  // The listener is told to stop once the converter has ended: at once, whatever it waits for.
  auto stopListener = [this] {
    m_bListenerStop.store(1);
    if (m_pListenerWake) m_pListenerWake->Raise();
  };

  // The converter's record goes with the run, once no thread asks for it any more.
  struct ForgetConverter {
    ConverterPeers& peers;
    ~ForgetConverter() { peers.Reset(); }
  } forgetConverter{m_converterPeers};

  if (StoppedBeforeStart()) return m_nExitCode;

  auto listener = StartRunThread(StatusListenerThread, this, console);
  if (!listener) {
    m_pListenerWake = nullptr;
    return -1;
  }

  m_bStopSettled.store(0);
  m_bWorkerEnded.store(0);
  auto worker = StartRunThread(ConverterProcessThread, this, console);
  if (!worker) {
    // No thread may outlive the record or the console writer, so the listener is stopped and
    // waited for even here.
    m_bStopSettled.store(1);
    m_bWorkerEnded.store(1);
    stopListener();
    listener->Join();
    m_pListenerWake = nullptr;
    return -1;
  }

  worker->Join();
  stopListener();
  listener->Join();
  m_pListenerWake = nullptr;
  return m_nExitCode;
}
