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

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/text.h"
#include "platform/console_device.h"

class CConsoleWriter {
 public:
  // Writes to the process's standard output.
  CConsoleWriter();
  // Writes to the given device, which must outlive the writer.
  explicit CConsoleWriter(platform::ConsoleDevice& device);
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

  // On a console, the title shows the run while it goes on: the text given, and once a
  // percentage has been shown, the last one in front of it as "[42%] ". Only a change goes out
  // to the console, so the title costs the drawing nothing. EndTitle puts back the title the
  // console had before BeginTitle. Nothing happens where standard output is not a console.
  void BeginTitle(WString title);
  void EndTitle();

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
  // The lock for one operation; none on the thread whose batch holds it already.
  std::unique_lock<std::mutex> LockOperation();
  // The operations themselves; the caller holds the lock.
  // A line of the converter's or, marked with "-- ", an error line of the helper's own.
  void Line(const WString& text, bool error);
  void MoveToMargin();
  // The end of one operation: sent now, or with the batch.
  void EndOperation();
  void Redirect(const std::string& utf8Lines);
  // Shows the title for the run and the last percentage, when it has changed.
  void ShowTitle();

  std::unique_ptr<platform::ConsoleDevice> m_ownedDevice;
  platform::ConsoleDevice* m_pDevice;
  // Held for each operation and for a whole batch.
  std::mutex m_mutex;
  int m_batches = 0;         // batches open on the thread that holds the lock
  std::string m_redirected;  // the log lines of the open batch
  // The run's title while one is shown: its text, the last percentage (none yet while
  // m_hasPercent is false) and what the console was last given.
  bool m_titleShown = false;
  WString m_titleText;
  bool m_hasPercent = false;
  int m_titlePercent = 0;
  WString m_lastTitle;
};
