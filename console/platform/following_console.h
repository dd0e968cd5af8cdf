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

#include <algorithm>
#include <memory>
#include <utility>

#include "console_device.h"

namespace platform {

class FollowingConsole final : public ConsoleDevice {
 public:
  // In front of a device that it does not own, which must outlive it.
  explicit FollowingConsole(ConsoleDevice& inner) : m_inner(&inner) {}
  explicit FollowingConsole(std::unique_ptr<ConsoleDevice> inner)
      : m_owned(std::move(inner)), m_inner(m_owned.get()) {}

  bool IsConsole() const override { return m_inner->IsConsole(); }

  void WriteText(const WString& text) override {
    if (!m_known || !IsPlain(text)) {
      m_pending += text;
      SendPending();
      m_known = false;
      return;
    }
    m_pending += text;
    for (const char16_t c : text) Follow(c);
  }

  bool GetBufferInfo(ConsoleBufferInfo& info) override {
    if (!m_known) {
      SendPending();
      if (!m_inner->GetBufferInfo(info)) return false;
      if (info.height > 0 && info.width > 0 && info.cursorColumn >= 0 &&
          info.cursorColumn < info.width && info.cursorRow >= 0 && info.cursorRow < info.height) {
        m_known = true;
        m_width = info.width;
        m_height = info.height;
        m_x = info.cursorColumn;
        m_y = info.cursorRow;
        // Nothing is known about the cells of the cursor's row.
        m_blankFrom = m_width;
      }
      return true;
    }
    info.width = static_cast<int16_t>(m_width);
    info.height = static_cast<int16_t>(m_height);
    info.cursorColumn = static_cast<int16_t>(m_x);
    info.cursorRow = static_cast<int16_t>(m_y);
    return true;
  }

  void SetCursorPosition(int16_t column, int16_t row) override {
    if (!m_known) {
      SendPending();
      m_inner->SetCursorPosition(column, row);
      return;
    }
    // The console refuses a position outside the buffer and leaves the cursor where it is.
    if (column < 0 || row < 0 || column >= m_width || row >= m_height) return;
    if (row == m_y && column == m_x) return;
    if (row == m_y && column > m_x && m_blankFrom <= m_x) {
      m_pending.append(static_cast<size_t>(column - m_x), u' ');
      m_x = column;
      return;
    }
    SendPending();
    m_inner->SetCursorPosition(column, row);
    if (row != m_y) m_blankFrom = m_width;
    m_x = column;
    m_y = row;
  }

  void Flush() override {
    SendPending();
    m_inner->Flush();
    m_known = false;
  }

  void WriteRedirected(const std::string& utf8Lines) override {
    m_inner->WriteRedirected(utf8Lines);
  }

 private:
  static bool IsPlain(const WString& text) {
    return std::all_of(text.begin(), text.end(), [](char16_t c) {
      return c == u'\r' || c == u'\n' || (c >= 0x20 && c <= 0x7E);
    });
  }

  // Where one character of plain text leaves the cursor, and what it leaves behind it.
  void Follow(char16_t c) {
    if (c == u'\r') {
      m_x = 0;
      return;
    }
    if (c == u'\n') {
      NextRow();
      return;
    }
    // A blank leaves the row's blank tail as it was.
    if (c != u' ') m_blankFrom = std::max(m_blankFrom, m_x + 1);
    if (++m_x == m_width) NextRow();
  }

  // A line feed, or the wrap after the last column: the start of the next row, and at the
  // bottom of the buffer a new blank row scrolled in.
  void NextRow() {
    m_x = 0;
    if (m_y + 1 < m_height) {
      ++m_y;
      m_blankFrom = m_width;
    } else {
      m_blankFrom = 0;
    }
  }

  void SendPending() {
    if (m_pending.empty()) return;
    m_inner->WriteText(m_pending);
    m_pending.clear();
  }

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
