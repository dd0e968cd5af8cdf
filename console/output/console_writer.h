#pragma once

// The helper's one way to say anything: the front that takes what the run says and hands it, in
// the order it came, to each place that records the run (its sinks):
// - the console sink (output/console_sink.h): a console's lines and the percentage at the right
//   margin, or the plain lines of a redirected output;
// - the log file's sink (output/log_sink.h), once a log file is open;
// - the service manager's sink (output/notify_sink.h), when a service manager listens.
// Each line carries its kind (output/output_line.h) and, while a sink needs it, the local time it
// was said; each sink formats it its own way.
//
// Each sink has a queue and a thread of its own (output/sink_queue.h), so neither ever waits on
// the other, and no thread that watches the converter or the clock ever waits on either: a
// stop, its grace and the termination after it come on time whatever the output does. What the
// status listener shows goes through frames (Frame): gathered on the listener's thread, handed
// over whole, and drawn at the frames' pace. Every other operation asks for what waits to be
// drawn now, itself behind it. Drain, and the writer's end, wait until what was said has been
// drawn by every sink, so no way out loses a line.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/text.h"
#include "output/log_record.h"
#include "output/output_line.h"
#include "output/sink_queue.h"
#include "platform/console_device.h"
#include "platform/service_manager.h"

class ConsoleSink;
class LogSink;
class NotifySink;

// The line that takes the place of the converter's lines that a log file too slow to take them
// did not get.
WString LogLeftOutText(int32_t lines);

// What a service manager that started the run takes from it; nothing when none did.
struct ServiceOutput {
  bool journal = false;  // standard output is the manager's journal: lines carry priorities
  std::unique_ptr<platform::ServiceNotifier> notifier;  // the manager listens for the run's state
};

// The sinks and their queues, shared with the close handler, which may still drain them while
// the run's writer goes (it holds no lock of the run's while it waits).
class RunOutput {
 public:
  using Clock = SinkQueue::Clock;

  RunOutput(std::unique_ptr<platform::ConsoleDevice> owned, platform::ConsoleDevice& device,
            std::function<Clock::time_point()> clock, bool ownThreads, ServiceOutput service = {});
  ~RunOutput();
  RunOutput(const RunOutput&) = delete;
  RunOutput& operator=(const RunOutput&) = delete;

  // Hands the operations to every sink, in the same order for each. A framed batch first waits
  // for room in the console's queue and the service manager's; never for the log file's, so a
  // log on a slow share holds back neither the console nor the reading of the converter. Past
  // kLogQueueBytes the log file's sink gets no framed batch (the converter's lines, all of
  // which the console still gets); the next batch that reaches it is led by one line that
  // says how many were left out there.
  void Push(std::vector<OutputOp>& operations, bool framed);
  void Push(OutputOp&& operation, bool framed);
  // A frame opens and closes in every sink at once.
  void OpenFrame();
  void CloseFrame();
  bool OpenLogFile(const WString& path, WString& failure);
  bool LogFileOpen() const;
  // Waits until what was said before the call has been drawn by every sink, for at most the
  // time given to them all (false when it ran out).
  bool DrainFor(std::chrono::milliseconds limit);
  void Drain();
  // The log file alone: what was said reaches it, within the time given; then the record ends
  // with the line (without its "-- " mark), unless the run has ended it already.
  void EndLogFile(const WString& lastLine, std::chrono::milliseconds limit);
  // The log file's record, for the close handler to see whether the run has ended it; null
  // when none was opened.
  std::shared_ptr<LogRecord> Record() const;
  // Draws everything and ends the sinks' threads; from then on the callers draw.
  void Close();

  // How far the log file's queue may grow before the converter's lines are left out of it: a
  // share that stalls for a minute under the fastest converter's flood, far more than a log
  // on a healthy disk ever holds back.
  static constexpr size_t kLogQueueBytes = size_t{16} << 20;

  platform::ConsoleDevice& Device() { return m_device; }
  ConsoleSink& Console() { return *m_consoleSink; }
  SinkQueue& ConsoleQueue() { return *m_consoleQueue; }
  // Null while no log file is open.
  SinkQueue* LogQueue() const;
  bool WantsTime() const { return m_logQueue.load() != nullptr; }
  // Null when no service manager listens. Nothing waits for it but the end (Close).
  SinkQueue* NotifyQueue() const { return m_notifyQueue.get(); }

 private:
  // Whether a batch is to be left out of the log file: a framed one, while its queue is too far
  // behind.
  static bool LeftOutOfLog(const SinkQueue& log, bool framed);
  // Under the push lock, before the log's sink gets a batch: the line that says how many of the
  // converter's lines were left out before it, if any were.
  void SayLeftOut(SinkQueue& log, bool framed);

  std::unique_ptr<platform::ConsoleDevice> m_ownedDevice;
  platform::ConsoleDevice& m_device;
  std::function<Clock::time_point()> m_clock;
  bool m_ownThreads;
  std::unique_ptr<ConsoleSink> m_consoleSink;
  std::unique_ptr<SinkQueue> m_consoleQueue;
  // Held while a batch goes to each sink in turn, so that every sink gets the batches in the same
  // order. Nothing waits while it is held.
  mutable std::mutex m_pushMutex;
  std::shared_ptr<LogRecord> m_record;
  std::unique_ptr<LogSink> m_logSink;
  std::unique_ptr<SinkQueue> m_logQueueOwned;
  std::atomic<SinkQueue*> m_logQueue{nullptr};
  // The converter's lines left out of the log file since it last got a batch; under the push
  // lock.
  int32_t m_logLeftOut = 0;
  // The service manager's sink, for the whole run or not at all.
  std::unique_ptr<NotifySink> m_notifySink;
  std::unique_ptr<SinkQueue> m_notifyQueue;
};

class CConsoleWriter {
 public:
  using Clock = SinkQueue::Clock;

  // The length of a frame. Progress displays that people find smooth draw 10 to 20 times a
  // second; 20 keeps a percentage that climbs looking continuous and a message that comes
  // after a pause on the screen at once, while a flood costs the console 20 drawings a second
  // however many messages each holds.
  static constexpr std::chrono::milliseconds kFrameLength = SinkQueue::kFrameLength;
  // What DrawDue gives when nothing waits to be drawn.
  static constexpr uint32_t kNothingWaits = SinkQueue::kNothingWaits;
  // How much may wait for one sink before a frame waits for room: a few seconds of the fastest
  // converter's flood, far more than a screen shows.
  static constexpr size_t kQueueBytes = SinkQueue::kQueueBytes;

  // Who draws. OwnThread: each sink on a thread of its own (one whose thread cannot start draws
  // on the callers instead). OnCaller: the thread that says something draws it, and frames are
  // drawn by DrawDue and DrawWaiting, so that a test drives the drawing step by step.
  enum class Drawing { OwnThread, OnCaller };

  // Writes to the process's standard output, each sink drawing on a thread of its own; tells
  // the service manager that started the run, if one did.
  CConsoleWriter();
  // Writes to the given device, which must outlive the writer. The clock times the frames.
  explicit CConsoleWriter(platform::ConsoleDevice& device,
                          std::function<Clock::time_point()> clock = Clock::now,
                          Drawing drawing = Drawing::OnCaller, ServiceOutput service = {});
  // Draws whatever still waits, in every sink, and ends their threads.
  ~CConsoleWriter();
  CConsoleWriter(const CConsoleWriter&) = delete;
  CConsoleWriter& operator=(const CConsoleWriter&) = delete;

  // True when standard output is a console (a terminal natively), false for a log.
  bool IsConsole() const;

  // On a console, once what waits is drawn: true when the last text put there ended its line
  // (the cursor stands at the start of a row), false when the cursor stands behind a line's
  // text or a percentage. True before anything is written, and for a log, whose lines always
  // end.
  bool EndsLine();

  void WriteText(WString text);
  void WriteAtRightMargin(WString text);
  // A line of the converter's: what it is doing, or an error text of its own.
  void WriteLine(WString text, LineKind kind = LineKind::ConverterOperation);
  // A line of the helper's own, marked with "-- ": a failure, a warning, or a notice of the run
  // (a stop) that a console shows too.
  void WriteErrorLine(WString text, LineKind kind = LineKind::HelperError);
  void WriteProgress(int percent);
  // A notice of the run's record, marked with "-- ": a redirected output and the log file get
  // it, a console does not show it. The last one ends the log file.
  void WriteRecordLine(WString text, bool last = false);
  // Events of the run that no console shows: the converter has started; a stop has begun (said
  // before the stop's line). A service manager hears of them.
  void ConverterStarted();
  void StopBegun();

  // From now on every line that a redirected output gets also goes to the log file, led by the
  // local time at which it was said. False with the line (without its "-- " mark) that says why
  // not: the caller shows it where it belongs among the first lines.
  bool OpenLogFile(const WString& path, WString& failure);
  // True while the log file takes lines: opened, and neither ended nor given up.
  bool LogFileOpen() const;

  // On a console, the title shows the run while it goes on: the text given, and once a
  // percentage has been shown, the last one in front of it as "[42%] ". Only a change goes out
  // to the console. EndTitle puts back the title the console had before BeginTitle. Nothing
  // happens where standard output is not a console.
  void BeginTitle(WString title);
  void EndTitle();

  // While one lives, what its thread says is handed to the sinks as it comes, but not drawn
  // before the frame is complete; then it is drawn at the frames' pace: at once after a quiet
  // spell (so a message that comes alone shows at once), otherwise a frame's length after the
  // last drawing. Another thread's operations go on meanwhile, in the order they come. On a
  // writer that draws on its callers, what waits is drawn when the frame goes if it is due, and
  // otherwise by DrawDue.
  class Frame {
   public:
    explicit Frame(CConsoleWriter& writer);
    ~Frame();
    Frame(const Frame&) = delete;
    Frame& operator=(const Frame&) = delete;

   private:
    CConsoleWriter& m_writer;
    const CConsoleWriter* m_previous;  // the writer this thread framed for before
  };

  // While one lives, what its thread says is gathered, and drawn together when it goes: on a
  // terminal in one write, to a log in one write. For a writer that draws on its callers.
  class Batch {
   public:
    explicit Batch(CConsoleWriter& writer);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    friend class CConsoleWriter;
    CConsoleWriter& m_writer;
    bool m_nested;  // a batch of the same writer was open already: it takes these too
    std::vector<OutputOp> m_operations;
    Batch* m_previous;
  };

  // Draws what waits once its frame is due. Gives the milliseconds until what still waits is
  // due, at least 1, or kNothingWaits. Sinks with threads keep the frames themselves: there this
  // gives kNothingWaits at once.
  uint32_t DrawDue();
  // Draws what waits, now: the end of a run keeps nothing back. Sinks with threads are asked to
  // draw it at once, and the caller does not wait for that.
  void DrawWaiting();
  // Waits until everything said before the call has been drawn by every sink: Drain for as long
  // as that takes, DrainFor for at most the time given (false when it ran out first).
  void Drain();
  bool DrainFor(std::chrono::milliseconds limit);
  // A test's clock moved: the sinks' threads look at it again.
  void ClockMoved();

  // The sinks, for the close handler, which may drain them and end the log file while the run
  // goes on and after the writer has gone.
  std::shared_ptr<RunOutput> Output() const { return m_output; }

 private:
  void Submit(OutputOp operation);

  std::shared_ptr<RunOutput> m_output;
};
