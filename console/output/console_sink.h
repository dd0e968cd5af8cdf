#pragma once

// The console's sink: on a console (a terminal natively) lines start new rows and the progress
// percentage is kept in a small area at the right-hand end of the cursor's row; where it goes is
// worked out afresh from the console's own state on every drawing. When standard output is not a
// console, scripts and schedulers still need every line in their logs: the sink then writes each
// text as UTF-8 lines, the helper's own marked with "-- ", and leaves out the percentage, which
// only makes sense on a screen.
//
// When standard output is the journal of a service manager, every line it gets (a text's
// continuation lines too) starts with the priority of its kind ("<3>" for an error), which the
// journal takes off and keeps: "journalctl -p err" then shows the run's errors alone.
//
// One drawing (Draw) is one frame: on a console it goes out in one write, to a redirected output
// in one write of its lines.

#include <atomic>
#include <string>
#include <vector>

#include "output/output_line.h"
#include "output/sink_queue.h"
#include "platform/console_device.h"

class ConsoleSink final : public Sink {
 public:
  // The device must outlive the sink. journal: the redirected lines get their priorities.
  explicit ConsoleSink(platform::ConsoleDevice& device, bool journal = false)
      : m_device(device), m_journal(journal) {}

  void Draw(const std::vector<OutputOp>& operations) override;

  bool IsConsole() const { return m_device.IsConsole(); }
  // True when the last text drawn ended its line, or nothing was drawn. A console's own wrap
  // after the last column counts as no end: the row the cursor stands on is the text's.
  bool EndsLine() const { return m_endsLine.load(); }

  // The lines that a redirected output and the log file get for an operation; none for one that
  // is not a line.
  static std::string LogLines(const OutputOp& operation);
  // The same lines, each led by the journal's priority for the operation's kind.
  static std::string JournalLines(const OutputOp& operation);

 private:
  void Perform(const OutputOp& operation);
  void Line(const WString& text, bool marked);
  void Progress(int percent);
  void ShowPercentInTitle(int percent);
  void MoveToMargin();
  void Show(const WString& text);
  void ShowTitle();
  void BeginTitle(const WString& title);
  void EndTitle();

  platform::ConsoleDevice& m_device;
  const bool m_journal;
  std::atomic<bool> m_endsLine{true};
  std::string m_redirected;  // the lines of the frame being drawn
  // The run's title while one is shown: its text, the last percentage (none yet while
  // m_hasPercent is false) and what the console was last given.
  bool m_titleShown = false;
  WString m_titleText;
  bool m_hasPercent = false;
  int m_titlePercent = 0;
  WString m_lastTitle;
};
