#pragma once

// The helper's one way to the console. Lines start new rows; the progress percentage is kept
// in a small area at the right-hand end of the cursor's row. Where the percentage goes is
// worked out afresh on every call from the console's own state, so the writer keeps none.
//
// When standard output is not a console, scripts and schedulers still need every line in
// their logs: the writer then writes each text as UTF-8 lines and leaves out the percentage,
// which only makes sense on a screen.
//
// Each operation is whole on the screen: the two worker threads write through one writer, and
// a line of one can never land between the margin move and the text of the other's.
//
// A converter may report far faster than a console can draw. What the status listener shows
// goes through frames (see Frame): it is drawn at once after a quiet spell, and otherwise
// gathered and drawn together a frame's length after the last drawing. Every other operation
// draws what waits first, then itself, so the screen and the log keep the order in which
// things came.
//
// The writer of a run draws on a thread of its own (Drawing::OwnThread): every operation goes
// into one queue, in the order it came, and only the drawing thread writes to the device. A
// console or a log reader that stalls then stalls the drawing thread alone: the process worker,
// which watches the converter and the clock, never waits on it, so a stop, its grace and the
// termination after it come on time whatever the output does. What waits is bounded
// (kQueueBytes): past the bound an operation inside a frame (the listener's) waits for room, as
// the converter's writes wait for the listener, while any other (the worker's lines) is queued
// all the same and never waits nor is dropped. Drain, and the writer's end, wait until what was
// queued has been drawn, so no way out loses a line.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "output/log_record.h"
#include "platform/console_device.h"
#include "platform/local_time.h"
#include "platform/thread.h"

class CConsoleWriter {
 public:
  using Clock = std::chrono::steady_clock;

  // The length of a frame. Progress displays that people find smooth draw 10 to 20 times a
  // second; 20 keeps a percentage that climbs looking continuous and a message that comes
  // after a pause on the screen at once, while a flood costs the console 20 drawings a second
  // however many messages each holds.
  static constexpr std::chrono::milliseconds kFrameLength{50};
  // What DrawDue gives when nothing waits to be drawn.
  static constexpr uint32_t kNothingWaits = UINT32_MAX;
  // How much may wait in the queue of a drawing thread before a frame's operation waits for
  // room: a few seconds of the fastest converter's flood, far more than a screen shows.
  static constexpr size_t kQueueBytes = size_t{4} << 20;

  // Who draws. OwnThread: a thread of the writer's own, started with it, draws every
  // operation (a writer whose thread cannot start draws on its callers instead). OnCaller:
  // the thread that submits an operation draws it, and frames are drawn by DrawDue and
  // DrawWaiting, so that a test drives the drawing step by step on its own clock.
  enum class Drawing { OwnThread, OnCaller };

  // Writes to the process's standard output, drawing on a thread of its own.
  CConsoleWriter();
  // Writes to the given device, which must outlive the writer. The clock times the frames.
  explicit CConsoleWriter(platform::ConsoleDevice& device,
                          std::function<Clock::time_point()> clock = Clock::now,
                          Drawing drawing = Drawing::OnCaller);
  // Draws whatever still waits, and ends the drawing thread.
  ~CConsoleWriter();
  CConsoleWriter(const CConsoleWriter&) = delete;
  CConsoleWriter& operator=(const CConsoleWriter&) = delete;

  // True when standard output is a console (a terminal natively), false for a log.
  bool IsConsole() const;

  // On a console, once what waits is drawn: true when the last text the writer put there ended
  // its line (the cursor stands at the start of a row), false when the cursor stands behind a
  // line's text or a percentage. True before anything is written, and for a log, whose lines
  // always end.
  bool EndsLine();

  void WriteText(WString text);
  void WriteAtRightMargin(WString text);
  void WriteLine(WString text);
  void WriteErrorLine(WString text);
  void WriteProgress(int percent);
  // A line of the run's record, marked with "-- ": a redirected output and the log file get it,
  // a console does not show it. The last one ends the log file.
  void WriteRecordLine(WString text, bool last = false);

  // From now on every line that a redirected output gets also goes to the log file, led by the
  // local time at which it was written. False with the line (without its "-- " mark) that says
  // why not: the caller shows it where it belongs among the first lines.
  bool OpenLogFile(const WString& path, WString& failure);
  // True while the log file takes lines: opened, and neither ended nor given up.
  bool LogFileOpen() const { return m_record.IsOpen(); }
  // Ends the log file with the line (without its "-- " mark) unless it has ended already. It
  // takes only the log file's own lock: the close handler calls it while the console may be
  // held up.
  void EndLogFile(const WString& lastLine) { m_record.End(lastLine); }

  // On a console, the title shows the run while it goes on: the text given, and once a
  // percentage has been shown, the last one in front of it as "[42%] ". Only a change goes out
  // to the console, so the title costs the drawing nothing. EndTitle puts back the title the
  // console had before BeginTitle. Nothing happens where standard output is not a console.
  void BeginTitle(WString title);
  void EndTitle();

  // While one lives, the operations of its thread are not drawn but wait, behind any that
  // already wait, until a frame draws them all. When it goes, what waits is drawn if nothing
  // was drawn for a frame's length (a quiet spell, so a message that comes alone shows at
  // once); otherwise it waits for DrawDue. It holds no lock: the other thread's operations go
  // on meanwhile, each drawing what waits before itself.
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

  // Draws what waits once its frame is due (a frame's length after the last drawing). Gives
  // the milliseconds until what still waits is due, at least 1, or kNothingWaits. A drawing
  // thread keeps the frames itself: there this gives kNothingWaits at once.
  uint32_t DrawDue();
  // Draws what waits, now: the end of a run keeps nothing back. A drawing thread is asked to
  // draw it at once, and the caller does not wait for that.
  void DrawWaiting();
  // Waits until everything submitted before the call has been drawn: with a drawing thread
  // for as long as the device takes, DrainFor for at most the time given (false when that ran
  // out first). On the caller, both draw what waits.
  void Drain();
  bool DrainFor(std::chrono::milliseconds limit);

  // While one lives, the operations of its thread go out together when it goes: on a terminal
  // in one write with the width read once, on a Windows console with the buffer information
  // read once and as few calls as the moves allow, to a log in one write. The other thread's
  // operations wait until then, so a batch should hold only what is already there to show.
  // A drawing thread sends every frame so anyway; a batch there only keeps it from starting
  // before the batch's last operation is queued.
  class Batch {
   public:
    explicit Batch(CConsoleWriter& writer);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    CConsoleWriter& m_writer;
    std::unique_lock<std::mutex> m_lock;  // empty for a batch inside another of its thread
    const CConsoleWriter* m_previous;     // the writer whose batch the thread had open before
  };

 private:
  // One operation, as it waits for its frame.
  struct Operation {
    enum class Kind {
      Text,
      AtRightMargin,
      Line,
      ErrorLine,
      Progress,
      BeginTitle,
      EndTitle,
      RecordLine
    } kind;
    WString text;
    int percent = 0;
    bool endsLog = false;  // a record line that ends the log file
    // When it was submitted, for the log file; stamped only while one is open. What came
    // before the file was opened (the banner) is not the file's, even if it is drawn after.
    platform::LocalTime stamp;
    bool stamped = false;
  };

  static bool CountsAsDrawing(const Operation& operation);
  static unsigned DrawingThread(void* writer);
  // The drawing thread's loop: draws what is queued once it is due, until the writer ends.
  void DrawQueue();
  // The queue's part of Submit, on a writer with a drawing thread.
  void Enqueue(Operation operation);
  // The caller holds the lock: what waits is to be drawn without its frame.
  void AskToDrawWhatWaits();
  // Ends the drawing thread after it has drawn everything; nothing when there is none.
  void EndDrawingThread();
  // What an operation counts against kQueueBytes.
  static size_t QueuedBytes(const Operation& operation);
  // The operations taken off the queue (or out of m_waiting), in one batch.
  void DrawOperations(const std::vector<Operation>& operations);

  // The lock for one operation; none on the thread whose batch holds it already.
  std::unique_lock<std::mutex> LockOperation();
  // An operation from the outside: kept to wait for its frame on a thread with a Frame open,
  // drawn now (after what waits) on any other.
  void Submit(Operation operation);
  // The caller holds the lock. Draws what waits, if anything does, in one batch.
  void DrawWaitingLocked();
  // The caller holds the lock and has a batch open: the operations of one frame, drawn so that
  // the screen ends as drawing each in turn would leave it.
  void DrawFrame(const std::vector<Operation>& operations);
  // The operations themselves; the caller holds the lock.
  void Perform(const Operation& operation);
  // The lines that a redirected output and the log file get for an operation.
  static std::string LogLines(const Operation& operation);
  // Passes an operation's lines on to the log file, with the batch or at once.
  void Record(const std::string& lines, const Operation& operation);
  // Writes what the log file waits for; a failed write is said once, on the device.
  void FlushRecord();
  // On a console: a line of the converter's or, marked with "-- ", an error line of the
  // helper's own.
  void Line(const WString& text, bool error);
  // A percentage at the margin; the title is the caller's (ShowPercentInTitle).
  void Progress(int percent);
  // Puts the percentage into the run's title, when one is shown.
  void ShowPercentInTitle(int percent);
  void MoveToMargin();
  // Writes at the cursor of the console, and remembers whether the text ended its line.
  void Show(const WString& text);
  // The end of one operation: sent now, or with the batch.
  void EndOperation();
  // A batch of the thread that holds the lock; the last one to close sends what it gathered.
  void OpenBatch();
  void CloseBatch();
  void Redirect(const std::string& utf8Lines);
  // Shows the title for the run and the last percentage, when it has changed.
  void ShowTitle();
  // The title's operations, drawn in their turn.
  void BeginTitleNow(const WString& title);
  void EndTitleNow();

  std::unique_ptr<platform::ConsoleDevice> m_ownedDevice;
  platform::ConsoleDevice* m_pDevice;
  std::function<Clock::time_point()> m_clock;
  // What waits for its frame, and when the device was last drawn on (none yet while
  // m_hasDrawn is false).
  std::vector<Operation> m_waiting;
  bool m_hasDrawn = false;
  Clock::time_point m_lastDrawn;
  // Held for each operation and for a whole batch; with a drawing thread it guards the queue
  // (m_waiting) and the counts below, and the device belongs to the drawing thread alone.
  std::mutex m_mutex;
  std::unique_ptr<platform::Thread> m_drawingThread;
  std::condition_variable m_queueChanged;  // wakes the drawing thread
  std::condition_variable m_queueDrawn;    // wakes those waiting for room or for a drain
  size_t m_waitingBytes = 0;               // in m_waiting
  size_t m_drawingBytes = 0;               // taken by the drawing thread and not yet drawn
  uint64_t m_submitted = 0;                // operations queued so far
  uint64_t m_drawnCount = 0;               // operations the drawing thread has drawn
  int m_framesOpen = 0;                    // frames that are gathering their operations
  int m_waitingForRoom = 0;                // frames whose operation waits for room
  bool m_drawNow = false;                  // what waits is to be drawn without its frame
  bool m_ending = false;                   // the writer ends: draw everything, then stop
  int m_batches = 0;                       // batches open on the thread that holds the lock
  // Whether the last text shown ended its line; written by whichever thread draws.
  std::atomic<bool> m_endsLine{true};
  std::string m_redirected;  // the log lines of the open batch
  LogRecord m_record;
  std::string m_recordPending;  // the stamped lines for the log file of the open batch
  // The run's title while one is shown: its text, the last percentage (none yet while
  // m_hasPercent is false) and what the console was last given.
  bool m_titleShown = false;
  WString m_titleText;
  bool m_hasPercent = false;
  int m_titlePercent = 0;
  WString m_lastTitle;
};
