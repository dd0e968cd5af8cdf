/*
 * Gathers plain text in m_pending while it works out in m_x and m_y where the console's cursor
 * will stand once that text is sent. GetBufferInfo is the only way into this state: until it has
 * read a usable size and cursor, text and moves go straight to the inner device. Whatever reaches
 * the inner device's cursor must come after SendPending, or the text would land in the wrong
 * place. Flush and text that is not plain end the state again.
 */
#include "platform/common/following_console.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

bool IsPlain(const WString& text) {
  return std::all_of(text.begin(), text.end(), [](char16_t c) {
    return c == u'\r' || c == u'\n' || (c >= 0x20 && c <= 0x7E);
  });
}

}  // namespace

FollowingConsole::FollowingConsole(ConsoleDevice& inner) : m_inner(&inner) {}

FollowingConsole::FollowingConsole(std::unique_ptr<ConsoleDevice> inner)
    : m_owned(std::move(inner)), m_inner(m_owned.get()) {}

bool FollowingConsole::IsConsole() const { return m_inner->IsConsole(); }

void FollowingConsole::SaveTitle() { m_inner->SaveTitle(); }
void FollowingConsole::SetTitle(const WString& title) { m_inner->SetTitle(title); }
void FollowingConsole::RestoreTitle() { m_inner->RestoreTitle(); }

void FollowingConsole::WriteText(const WString& text) {
  if (!m_known || !IsPlain(text)) {
    // Joining the gathered text first keeps the order: plain text still waiting goes out ahead of
    // this.
    m_pending += text;
    SendPending();
    m_known = false;
    return;
  }
  m_pending += text;
  for (const char16_t c : text) Follow(c);
}

bool FollowingConsole::GetBufferInfo(ConsoleBufferInfo& info) {
  if (!m_known) {
    SendPending();
    if (!m_inner->GetBufferInfo(info)) return false;
    // Without a usable size and cursor the reply still goes to the caller, but m_known stays false
    // and nothing is gathered.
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

void FollowingConsole::SetCursorPosition(int16_t column, int16_t row) {
  if (!m_known) {
    SendPending();
    m_inner->SetCursorPosition(column, row);
    return;
  }
  // The console refuses a position outside the buffer and leaves the cursor where it is.
  if (column < 0 || row < 0 || column >= m_width || row >= m_height) return;
  if (row == m_y && column == m_x) return;
  // With the cursor and m_blankFrom both at 3, a move to column 10 becomes 7 blanks. The target is
  // inside the row, so they never cause a wrap.
  if (row == m_y && column > m_x && m_blankFrom <= m_x) {
    m_pending.append(static_cast<size_t>(column - m_x), u' ');
    m_x = column;
    return;
  }
  SendPending();
  m_inner->SetCursorPosition(column, row);
  // A move within the row changes no cell, so m_blankFrom holds; of another row nothing is known,
  // and m_width rules out blanks there.
  if (row != m_y) m_blankFrom = m_width;
  m_x = column;
  m_y = row;
}

void FollowingConsole::Flush() {
  SendPending();
  m_inner->Flush();
  m_known = false;
}

void FollowingConsole::WriteRedirected(const std::string& utf8Lines) {
  m_inner->WriteRedirected(utf8Lines);
}

void FollowingConsole::Follow(char16_t c) {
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
  // At width 80, a character in column 79 wraps at once, so m_x stays below m_width.
  if (++m_x == m_width) NextRow();
}

void FollowingConsole::NextRow() {
  m_x = 0;
  if (m_y + 1 < m_height) {
    ++m_y;
    m_blankFrom = m_width;
  } else {
    // The row number stays the same, but the row is new and blank from column 0.
    m_blankFrom = 0;
  }
}

void FollowingConsole::SendPending() {
  if (m_pending.empty()) return;
  m_inner->WriteText(m_pending);
  m_pending.clear();
}

}  // namespace platform
