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
// gathered and drawn together a frame's length after the last drawing, so the listener never
// waits on the console for longer than one drawing a frame. Every other operation draws what
// waits first, then itself, so the screen and the log keep the order in which things came.

#include <chrono>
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

  // Writes to the process's standard output.
  CConsoleWriter();
  // Writes to the given device, which must outlive the writer. The clock times the frames.
  explicit CConsoleWriter(platform::ConsoleDevice& device,
                          std::function<Clock::time_point()> clock = Clock::now);
  // Draws whatever still waits.
  ~CConsoleWriter();
  CConsoleWriter(const CConsoleWriter&) = delete;
  CConsoleWriter& operator=(const CConsoleWriter&) = delete;

  // True when standard output is a console (a terminal natively), false for a log.
  bool IsConsole() const;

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
  // the milliseconds until what still waits is due, at least 1, or kNothingWaits.
  uint32_t DrawDue();
  // Draws what waits, now: the end of a run keeps nothing back.
  void DrawWaiting();

  // While one lives, the operations of its thread go out together when it goes: on a terminal
  // in one write with the width read once, on a Windows console with the buffer information
  // read once and as few calls as the moves allow, to a log in one write. The other thread's
  // operations wait until then, so a batch should hold only what is already there to show.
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
    enum class Kind { Text, AtRightMargin, Line, ErrorLine, Progress, RecordLine } kind;
    WString text;
    int percent = 0;
    bool endsLog = false;  // a record line that ends the log file
    // When it was submitted, for the log file; stamped only while one is open.
    platform::LocalTime stamp;
  };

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
  // The end of one operation: sent now, or with the batch.
  void EndOperation();
  // A batch of the thread that holds the lock; the last one to close sends what it gathered.
  void OpenBatch();
  void CloseBatch();
  void Redirect(const std::string& utf8Lines);
  // Shows the title for the run and the last percentage, when it has changed.
  void ShowTitle();

  std::unique_ptr<platform::ConsoleDevice> m_ownedDevice;
  platform::ConsoleDevice* m_pDevice;
  std::function<Clock::time_point()> m_clock;
  // What waits for its frame, and when the device was last drawn on (none yet while
  // m_hasDrawn is false).
  std::vector<Operation> m_waiting;
  bool m_hasDrawn = false;
  Clock::time_point m_lastDrawn;
  // Held for each operation and for a whole batch.
  std::mutex m_mutex;
  int m_batches = 0;         // batches open on the thread that holds the lock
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
