#pragma once

// A small model of a Windows console screen buffer, enough to check the console layout: a grid
// of cells, a cursor, carriage return and line feed as cursor moves, wrapping to the next row
// once the last column has been written, and scrolling at the bottom.

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/console_device.h"

class ScreenModel : public platform::ConsoleDevice {
 public:
  ScreenModel(int width, int height) : m_width(width), m_height(height) {
    m_rows.assign(static_cast<size_t>(height), std::u16string(static_cast<size_t>(width), u' '));
  }

  bool IsConsole() const override { return true; }

  void WriteText(const WString& text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const char16_t c : text) {
      if (c == u'\r') {
        m_x = 0;
      } else if (c == u'\n') {
        m_x = 0;
        LineFeed();
      } else {
        m_rows[static_cast<size_t>(m_y)][static_cast<size_t>(m_x)] = c;
        if (++m_x == m_width) {
          m_x = 0;
          LineFeed();
        }
      }
    }
  }

  bool GetBufferInfo(platform::ConsoleBufferInfo& info) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    info.width = static_cast<int16_t>(m_width);
    info.cursorRow = static_cast<int16_t>(m_y);
    info.height = static_cast<int16_t>(m_height);
    info.cursorColumn = static_cast<int16_t>(m_x);
    return true;
  }

  void SetCursorPosition(int16_t column, int16_t row) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (column < 0 || row < 0 || column >= m_width || row >= m_height) return;
    m_x = column;
    m_y = row;
  }

  void WriteRedirected(const std::string&) override { ++m_redirectedWrites; }

  // A row as text, with its trailing blanks.
  std::u16string Row(int y) const { return m_rows[static_cast<size_t>(y)]; }
  std::u16string Cells(int y, int from, int count) const {
    return m_rows[static_cast<size_t>(y)].substr(static_cast<size_t>(from),
                                                 static_cast<size_t>(count));
  }
  int CursorX() const { return m_x; }
  int CursorY() const { return m_y; }
  int RedirectedWrites() const { return m_redirectedWrites; }

 private:
  void LineFeed() {
    if (m_y + 1 < m_height) {
      ++m_y;
      return;
    }
    // The top row goes and comes back blank at the bottom, without a new allocation: the
    // fuzzers scroll a great deal.
    std::rotate(m_rows.begin(), m_rows.begin() + 1, m_rows.end());
    m_rows.back().assign(static_cast<size_t>(m_width), u' ');
  }

  std::mutex m_mutex;
  int m_width;
  int m_height;
  int m_x = 0;
  int m_y = 0;
  int m_redirectedWrites = 0;
  std::vector<std::u16string> m_rows;
};

// Standard output redirected to a file: keeps what the writer sends.
class LogModel : public platform::ConsoleDevice {
 public:
  bool IsConsole() const override { return false; }
  void WriteText(const WString&) override { ++consoleCalls; }
  bool GetBufferInfo(platform::ConsoleBufferInfo&) override {
    ++consoleCalls;
    return false;
  }
  void SetCursorPosition(int16_t, int16_t) override { ++consoleCalls; }
  void WriteRedirected(const std::string& utf8Lines) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    log += utf8Lines;
    ++writes;
  }

  std::string log;
  int writes = 0;
  int consoleCalls = 0;

 private:
  std::mutex m_mutex;
};
