#pragma once

// The helper's one way to the console. Lines start new rows; the progress percentage is kept
// in a small area at the right-hand end of the cursor's row. Where the percentage goes is
// worked out afresh on every call from the console's own state, so the writer keeps none.
//
// When standard output is not a console, scripts and schedulers still need every line in
// their logs: the writer then writes each text as UTF-8 lines and leaves out the percentage,
// which only makes sense on a screen.

#include <cstdint>
#include <memory>

#include "platform/console_device.h"
#include "text.h"

class CConsoleWriter {
 public:
  // Writes to the process's standard output.
  CConsoleWriter();
  // Writes to the given device, which must outlive the writer.
  explicit CConsoleWriter(platform::ConsoleDevice& device);
  ~CConsoleWriter();
  CConsoleWriter(const CConsoleWriter&) = delete;
  CConsoleWriter& operator=(const CConsoleWriter&) = delete;

  void WriteText(WString text);
  void WriteAtRightMargin(WString text);
  void WriteLine(WString text);
  void WriteErrorLine(WString text);
  void WriteProgress(int percent);

 private:
  void WriteLineWithPrefix(const WString& prefix, const WString& text);
  void MoveToMargin();

  std::unique_ptr<platform::ConsoleDevice> m_ownedDevice;
  platform::ConsoleDevice* m_hOutput;
};
