#pragma once

// A console in front of a screen buffer whose every call is costly (on Windows each one is a
// trip to the console host). It reads the buffer's width and the cursor once, follows the
// cursor itself through what is written, and sends the text of one run of the writer in as few
// writes as the moves between them allow:
// - the buffer information asked for while the cursor is known comes from what it follows;
// - a move forward along the cursor's row over cells known to be blank is written as blanks,
//   which shows the same; only a row scrolled in at the bottom is known to be blank;
// - other moves go to the console, after the text gathered so far.
// It forgets at every Flush, so each run starts from the console's own state: the user may
// have resized the buffer, and the converter shares the console.
//
// It follows only plain text (printable ASCII, carriage return, line feed): a console may
// draw other characters two cells wide, or move the cursor for tab, backspace and the like.
// Text with any other character is sent at once and the cursor is asked for afresh. A device
// that cannot tell the buffer's height and the cursor's column (a height of 0) is passed
// through untouched.

#include <memory>
#include <string>

#include "platform/console_device.h"

namespace platform {

class FollowingConsole final : public ConsoleDevice {
 public:
  // In front of a device that it does not own, which must outlive it.
  explicit FollowingConsole(ConsoleDevice& inner);
  explicit FollowingConsole(std::unique_ptr<ConsoleDevice> inner);

  bool IsConsole() const override;
  void WriteText(const WString& text) override;
  bool GetBufferInfo(ConsoleBufferInfo& info) override;
  void SetCursorPosition(int16_t column, int16_t row) override;
  void Flush() override;
  void WriteRedirected(const std::string& utf8Lines) override;
  // The title is the inner device's own.
  void SaveTitle() override;
  void SetTitle(const WString& title) override;
  void RestoreTitle() override;

 private:
  // Where one character of plain text leaves the cursor, and what it leaves behind it.
  void Follow(char16_t c);
  // A line feed, or the wrap after the last column: the start of the next row, and at the
  // bottom of the buffer a new blank row scrolled in.
  void NextRow();
  void SendPending();

  std::unique_ptr<ConsoleDevice> m_owned;
  ConsoleDevice* m_inner;
  WString m_pending;     // written since the last call that went to the console
  bool m_known = false;  // the fields below hold the console's state
  int m_width = 0;
  int m_height = 0;
  int m_x = 0;
  int m_y = 0;
  int m_blankFrom = 0;  // every cell of the cursor's row from this column on is blank
};

}  // namespace platform
