#include "output/console_writer.h"

#include <algorithm>
#include <utility>

#include "output/console_sink.h"
#include "output/log_sink.h"
#include "output/notify_sink.h"
#include "platform/local_time.h"

WString LogLeftOutText(int32_t lines) {
  return u"Lines of the converter left out of the log file here, as it could not keep up: " +
         text::FromInt(lines) + u".";
}

namespace {

// The writer this thread has a frame open for, if any: its operations wait for the frame.
thread_local const CConsoleWriter* t_frameWriter = nullptr;
// The batch this thread has open, if any: what it says goes there.
thread_local CConsoleWriter::Batch* t_batch = nullptr;

}  // namespace

RunOutput::RunOutput(std::unique_ptr<platform::ConsoleDevice> owned,
                     platform::ConsoleDevice& device, std::function<Clock::time_point()> clock,
                     bool ownThreads, ServiceOutput service)
    : m_ownedDevice(std::move(owned)),
      m_device(device),
      m_clock(std::move(clock)),
      m_ownThreads(ownThreads),
      m_consoleSink(std::make_unique<ConsoleSink>(m_device, service.journal)),
      m_consoleQueue(std::make_unique<SinkQueue>(*m_consoleSink, m_clock, ownThreads)) {
  if (service.notifier) {
    m_notifySink = std::make_unique<NotifySink>(std::move(service.notifier), m_clock);
    // Its frames are as long as the status's pace: the converter's flood wakes its thread
    // about once a second, and what it says meanwhile waits, since only the newest counts.
    m_notifyQueue = std::make_unique<SinkQueue>(*m_notifySink, m_clock, ownThreads,
                                                NotifySink::kStatusInterval);
  }
}

RunOutput::~RunOutput() { Close(); }

void RunOutput::Close() {
  // The log first: a failure it meets still reaches the console. Lines left out of it at the
  // very end are said there too.
  if (SinkQueue* log = LogQueue()) {
    {
      const std::lock_guard<std::mutex> lock(m_pushMutex);
      SayLeftOut(*log, /* framed */ false);
    }
    log->End();
  }
  m_consoleQueue->End();
  // The manager hears the run's last state, however soon after the one before it.
  if (m_notifyQueue) {
    m_notifyQueue->End();
    m_notifySink->Finish();
  }
}

SinkQueue* RunOutput::LogQueue() const { return m_logQueue.load(); }

bool RunOutput::LeftOutOfLog(const SinkQueue& log, bool framed) {
  return framed && log.QueuedBytes() >= kLogQueueBytes;
}

void RunOutput::SayLeftOut(SinkQueue& log, bool framed) {
  if (m_logLeftOut == 0) return;
  OutputOp said;
  said.what = OutputOp::What::Line;
  said.kind = LineKind::HelperWarning;
  said.text = LogLeftOutText(std::exchange(m_logLeftOut, 0));
  said.stamped = true;
  said.time = platform::LocalNow();
  log.Push(std::move(said), framed);
}

void RunOutput::Push(std::vector<OutputOp>& operations, bool framed) {
  if (operations.empty()) return;
  SinkQueue* log = LogQueue();
  SinkQueue* notify = m_notifyQueue.get();
  // Outside the push lock: a line of the worker's never waits behind a frame that waits for
  // room. The log file's queue is never waited for: a slow share must not hold the console.
  if (framed) {
    m_consoleQueue->WaitForRoom();
    if (notify != nullptr) notify->WaitForRoom();
  }
  // With one sink there is no order between sinks to keep.
  if (log == nullptr && notify == nullptr) {
    m_consoleQueue->Push(operations, framed);
    return;
  }
  // The log takes only what was said while it was open (stamped); the service manager's sink
  // only the lines and events that make its status; the console takes all.
  const bool leaveOut = log != nullptr && LeftOutOfLog(*log, framed);
  std::vector<OutputOp> logged;
  std::vector<OutputOp> told;
  int32_t leftOut = 0;
  for (const OutputOp& operation : operations) {
    if (log != nullptr && operation.stamped) {
      if (!leaveOut) {
        logged.push_back(operation);
      } else if (!ConsoleSink::LogLines(operation).empty()) {
        ++leftOut;
      }
    }
    if (notify != nullptr && NotifySink::Wants(operation)) told.push_back(operation);
  }
  const std::lock_guard<std::mutex> lock(m_pushMutex);
  // The console first: a failure of the log file's, said on the console, follows the line whose
  // writing failed.
  m_consoleQueue->Push(operations, framed);
  if (log != nullptr) {
    if (leaveOut) {
      m_logLeftOut += leftOut;
    } else {
      SayLeftOut(*log, framed);
      log->Push(logged, framed);
    }
  }
  if (notify != nullptr) notify->Push(told, framed);
}

void RunOutput::Push(OutputOp&& operation, bool framed) {
  SinkQueue* log = LogQueue();
  SinkQueue* notify = m_notifyQueue.get();
  if (notify != nullptr) {
    // Rare enough (a service manager's run) to take the general way.
    std::vector<OutputOp> one;
    one.push_back(std::move(operation));
    Push(one, framed);
    return;
  }
  if (framed) m_consoleQueue->WaitForRoom();
  if (log == nullptr) {
    m_consoleQueue->Push(std::move(operation), framed);
    return;
  }
  const bool leaveOut = LeftOutOfLog(*log, framed);
  const std::lock_guard<std::mutex> lock(m_pushMutex);
  // The console first, as above; the log takes only what was said while it was open.
  if (operation.stamped && !leaveOut) {
    OutputOp logged = operation;
    m_consoleQueue->Push(std::move(operation), framed);
    SayLeftOut(*log, framed);
    log->Push(std::move(logged), framed);
  } else {
    if (operation.stamped && !ConsoleSink::LogLines(operation).empty()) ++m_logLeftOut;
    m_consoleQueue->Push(std::move(operation), framed);
  }
}

void RunOutput::OpenFrame() {
  m_consoleQueue->OpenFrame();
  if (SinkQueue* log = LogQueue()) log->OpenFrame();
  if (m_notifyQueue) m_notifyQueue->OpenFrame();
}

void RunOutput::CloseFrame() {
  m_consoleQueue->CloseFrame();
  if (SinkQueue* log = LogQueue()) log->CloseFrame();
  if (m_notifyQueue) m_notifyQueue->CloseFrame();
}

bool RunOutput::OpenLogFile(const WString& path, WString& failure) {
  auto record = std::make_shared<LogRecord>();
  if (!record->Open(path, failure)) return false;
  const std::lock_guard<std::mutex> lock(m_pushMutex);
  m_record = record;
  // Said once, to the console alone: the file that failed cannot take it.
  m_logSink = std::make_unique<LogSink>(record, [this](const WString& line) {
    std::vector<OutputOp> said(1);
    said[0].what = OutputOp::What::Line;
    said[0].kind = LineKind::HelperWarning;
    said[0].text = line;
    m_consoleQueue->Push(said, /* framed */ false);
  });
  m_logQueueOwned = std::make_unique<SinkQueue>(*m_logSink, m_clock, m_ownThreads);
  m_logQueue.store(m_logQueueOwned.get());
  return true;
}

bool RunOutput::LogFileOpen() const {
  const std::lock_guard<std::mutex> lock(m_pushMutex);
  return m_record && m_record->IsOpen();
}

std::shared_ptr<LogRecord> RunOutput::Record() const {
  const std::lock_guard<std::mutex> lock(m_pushMutex);
  return m_record;
}

bool RunOutput::DrainFor(std::chrono::milliseconds limit) {
  // Each sink on its own: a stalled console must not keep what was said from the log file. Both
  // are asked to draw first, so that they draw at once, and the time is one for both: the close
  // handler's time is the system's, and does not grow with the sinks.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  SinkQueue* log = LogQueue();
  if (log != nullptr) log->DrawWaiting();
  m_consoleQueue->DrawWaiting();
  bool drawn = true;
  if (log != nullptr) drawn = log->DrainFor(limit);
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return m_consoleQueue->DrainFor(std::max(left, std::chrono::milliseconds(0))) && drawn;
}

void RunOutput::Drain() {
  if (SinkQueue* log = LogQueue()) log->Drain();
  m_consoleQueue->Drain();
}

void RunOutput::EndLogFile(const WString& lastLine, std::chrono::milliseconds limit) {
  const std::shared_ptr<LogRecord> record = Record();
  if (!record) return;
  if (SinkQueue* log = LogQueue()) log->DrainFor(limit);
  record->End(lastLine);
}

CConsoleWriter::CConsoleWriter() {
  std::unique_ptr<platform::ConsoleDevice> device = platform::OpenStandardOutput();
  platform::ConsoleDevice& shown = *device;
  // Whether a service manager started the run is decided once, here, for the whole run.
  ServiceOutput service;
  service.journal = platform::StandardOutputIsJournal();
  service.notifier = platform::OpenServiceNotifier();
  m_output =
      std::make_shared<RunOutput>(std::move(device), shown, Clock::now, true, std::move(service));
}

CConsoleWriter::CConsoleWriter(platform::ConsoleDevice& device,
                               std::function<Clock::time_point()> clock, Drawing drawing,
                               ServiceOutput service)
    : m_output(std::make_shared<RunOutput>(nullptr, device, std::move(clock),
                                           drawing == Drawing::OwnThread, std::move(service))) {}

CConsoleWriter::~CConsoleWriter() { m_output->Close(); }

bool CConsoleWriter::IsConsole() const { return m_output->Device().IsConsole(); }

bool CConsoleWriter::EndsLine() {
  // Whatever was said is drawn first, by whichever thread draws; the answer is then the
  // drawing's own.
  m_output->ConsoleQueue().Drain();
  return m_output->Console().EndsLine();
}

void CConsoleWriter::Submit(OutputOp operation) {
  // Stamped as it comes, not as it is drawn: a stalled sink must not shift the log's times.
  if (m_output->WantsTime() && operation.what != OutputOp::What::Progress) {
    operation.time = platform::LocalNow();
    operation.stamped = true;
  }
  if (t_batch != nullptr && &t_batch->m_writer == this) {
    t_batch->m_operations.push_back(std::move(operation));
    return;
  }
  m_output->Push(std::move(operation), /* framed */ t_frameWriter == this);
}

namespace {

OutputOp MakeOp(OutputOp::What what, LineKind kind, WString text) {
  OutputOp operation;
  operation.what = what;
  operation.kind = kind;
  operation.text = std::move(text);
  return operation;
}

}  // namespace

void CConsoleWriter::WriteText(WString text) {
  Submit(MakeOp(OutputOp::What::Text, LineKind::Plain, std::move(text)));
}

void CConsoleWriter::WriteAtRightMargin(WString text) {
  Submit(MakeOp(OutputOp::What::AtRightMargin, LineKind::Plain, std::move(text)));
}

void CConsoleWriter::WriteLine(WString text, LineKind kind) {
  Submit(MakeOp(OutputOp::What::Line, kind, std::move(text)));
}

void CConsoleWriter::WriteErrorLine(WString text, LineKind kind) {
  Submit(MakeOp(OutputOp::What::Line, kind, std::move(text)));
}

void CConsoleWriter::WriteProgress(int percent) {
  OutputOp operation = MakeOp(OutputOp::What::Progress, LineKind::ConverterOperation, WString());
  operation.percent = percent;
  Submit(std::move(operation));
}

void CConsoleWriter::WriteRecordLine(WString text, bool last) {
  OutputOp operation = MakeOp(OutputOp::What::RecordLine, LineKind::Notice, std::move(text));
  operation.endsRecord = last;
  Submit(std::move(operation));
}

void CConsoleWriter::ConverterStarted() {
  Submit(MakeOp(OutputOp::What::ConverterStarted, LineKind::Plain, WString()));
}

void CConsoleWriter::StopBegun() {
  Submit(MakeOp(OutputOp::What::StopBegun, LineKind::Plain, WString()));
}

void CConsoleWriter::BeginTitle(WString title) {
  Submit(MakeOp(OutputOp::What::BeginTitle, LineKind::Plain, std::move(title)));
}

void CConsoleWriter::EndTitle() {
  Submit(MakeOp(OutputOp::What::EndTitle, LineKind::Plain, WString()));
}

bool CConsoleWriter::OpenLogFile(const WString& path, WString& failure) {
  return m_output->OpenLogFile(path, failure);
}

bool CConsoleWriter::LogFileOpen() const { return m_output->LogFileOpen(); }

CConsoleWriter::Frame::Frame(CConsoleWriter& writer) : m_writer(writer), m_previous(t_frameWriter) {
  t_frameWriter = &writer;
  m_writer.m_output->OpenFrame();
}

CConsoleWriter::Frame::~Frame() {
  t_frameWriter = m_previous;
  m_writer.m_output->CloseFrame();
  // On the callers, a frame after a quiet spell shows at once.
  m_writer.DrawDue();
}

CConsoleWriter::Batch::Batch(CConsoleWriter& writer)
    : m_writer(writer),
      m_nested(t_batch != nullptr && &t_batch->m_writer == &writer),
      m_previous(t_batch) {
  if (!m_nested) t_batch = this;
}

CConsoleWriter::Batch::~Batch() {
  if (m_nested) return;
  t_batch = m_previous;
  m_writer.m_output->Push(m_operations, /* framed */ t_frameWriter == &m_writer);
}

uint32_t CConsoleWriter::DrawDue() {
  const uint32_t console = m_output->ConsoleQueue().DrawDue();
  SinkQueue* log = m_output->LogQueue();
  const uint32_t logged = log != nullptr ? log->DrawDue() : kNothingWaits;
  SinkQueue* told = m_output->NotifyQueue();
  const uint32_t notified = told != nullptr ? told->DrawDue() : kNothingWaits;
  return std::min({console, logged, notified});
}

void CConsoleWriter::DrawWaiting() {
  if (SinkQueue* log = m_output->LogQueue()) log->DrawWaiting();
  if (SinkQueue* told = m_output->NotifyQueue()) told->DrawWaiting();
  m_output->ConsoleQueue().DrawWaiting();
}

void CConsoleWriter::Drain() { m_output->Drain(); }

bool CConsoleWriter::DrainFor(std::chrono::milliseconds limit) { return m_output->DrainFor(limit); }

void CConsoleWriter::ClockMoved() {
  if (SinkQueue* log = m_output->LogQueue()) log->ClockMoved();
  m_output->ConsoleQueue().ClockMoved();
}
