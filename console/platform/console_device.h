#pragma once

// The console as the writer sees it: the four things a Windows console screen buffer offers
// (write at the cursor, report width and cursor row, move the cursor), and a plain text stream
// for when standard output is not a console at all.

#include <cstdint>
#include <memory>
#include <string>

#include "base/text.h"

namespace platform {

struct ConsoleBufferInfo {
  int16_t width = 0;      // columns in the screen buffer
  int16_t cursorRow = 0;  // the row the cursor stands on
  // Rows in the screen buffer and the cursor's column, for a device that can tell them and
  // moves its cursor the plain way (see common/following_console.h); a height of 0 otherwise.
  int16_t height = 0;
  int16_t cursorColumn = 0;
};

class ConsoleDevice {
 public:
  virtual ~ConsoleDevice() = default;

  // True when standard output is a console (a terminal natively). Decided once, when the
  // device is opened.
  virtual bool IsConsole() const = 0;

  // Writes the text at the cursor; carriage return and line feed act as cursor moves and the
  // cursor moves on to the next row once the last column has been written.
  virtual void WriteText(const WString& text) = 0;

  // False when the buffer information cannot be read.
  virtual bool GetBufferInfo(ConsoleBufferInfo& info) = 0;

  // Moves the cursor; a position outside the buffer is refused and the cursor stays put.
  virtual void SetCursorPosition(int16_t column, int16_t row) = 0;

  // True when what was written so far leaves the cursor at the start of a row because the text
  // filled its row's last column and the device moved on to the next row itself, as a
  // terminal natively is made to; false when it did not or the device cannot tell. A text that
  // ends with a line feed needs no asking.
  virtual bool WrappedToRowStart() { return false; }

  // Ends one operation of the writer: a device that gathers its output sends it now.
  virtual void Flush() {}

  // The console's title, which a minimised window, the taskbar or a terminal's tab shows.
  // SaveTitle keeps the title the console has (natively on the terminal's title stack),
  // SetTitle shows another, RestoreTitle puts the kept one back. Only a console has a title;
  // what a terminal does not know it ignores. Natively the sequences go out with the
  // operation, at Flush.
  virtual void SaveTitle() {}
  virtual void SetTitle(const WString& /*title*/) {}
  virtual void RestoreTitle() {}

  // Used when standard output is not a console: writes UTF-8 bytes that hold whole lines, each
  // ended by '\n', and flushes them at once.
  virtual void WriteRedirected(const std::string& utf8Lines) = 0;
};

// The process's standard output. The device does not own the underlying handle.
std::unique_ptr<ConsoleDevice> OpenStandardOutput();

// Whether a run that ends on a console leaves the cursor at the start of a line: natively, since
// a POSIX shell prints its prompt wherever the cursor stands. A Windows console's shell starts
// a line of its own before its prompt, so there the helper ends behind its last text.
extern const bool kEndOnFreshLine;

}  // namespace platform
