#pragma once

// A console that keeps the meaningful writes it is given, in order: each line's text without
// its line break and each percentage. The blanks that wipe the margin are left out.
//
// Its buffer is narrower than the margin area, so the writer has no margin to fold percentages
// in: a frame then draws every percentage it was given, and the log holds each operation in
// the order the writer was asked for it.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/console_device.h"

class CallLog : public platform::ConsoleDevice {
 public:
  // A console may be slow, as a real one is; each write then takes this long.
  explicit CallLog(std::chrono::microseconds delay = std::chrono::microseconds(0))
      : m_delay(delay) {}

  bool IsConsole() const override { return true; }
  void WriteText(const WString& text) override {
    if (m_delay.count() > 0) std::this_thread::sleep_for(m_delay);
    if (text == u"    ") return;
    std::lock_guard<std::mutex> lock(m_mutex);
    WString entry = text;
    if (entry.rfind(u"\r\n", 0) == 0) entry = entry.substr(2);
    m_entries.push_back(text::ToUtf8(entry));
  }
  bool GetBufferInfo(platform::ConsoleBufferInfo& info) override {
    info.width = 4;
    info.cursorRow = 0;
    return true;
  }
  void SetCursorPosition(int16_t, int16_t) override {}
  void WriteRedirected(const std::string&) override {}

  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_entries;
  }

 private:
  std::chrono::microseconds m_delay;
  std::mutex m_mutex;
  std::vector<std::string> m_entries;
};
