#include "platform/console_device.h"

#include <windows.h>

#include "wide.h"

namespace platform {

namespace {

class Win32Console final : public ConsoleDevice {
 public:
  Win32Console() : m_hOutput(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    DWORD mode = 0;
    m_isConsole = ::GetConsoleMode(m_hOutput, &mode) != 0;
  }

  bool IsConsole() const override { return m_isConsole; }

  void WriteText(const WString& text) override {
    DWORD written = 0;
    ::WriteConsoleW(m_hOutput, Wide(text), static_cast<DWORD>(text.size()), &written,
                    /* lpReserved */ nullptr);
  }

  bool GetBufferInfo(ConsoleBufferInfo& info) override {
    CONSOLE_SCREEN_BUFFER_INFO buffer;
    if (!::GetConsoleScreenBufferInfo(m_hOutput, &buffer)) return false;
    info.width = buffer.dwSize.X;
    info.cursorRow = buffer.dwCursorPosition.Y;
    return true;
  }

  void SetCursorPosition(int16_t column, int16_t row) override {
    COORD position{column, row};
    ::SetConsoleCursorPosition(m_hOutput, position);
  }

  void WriteRedirected(const std::string& utf8Lines) override {
    // A log on Windows gets Windows line ends; one write keeps each call's lines together.
    std::string bytes;
    bytes.reserve(utf8Lines.size() + 8);
    for (char c : utf8Lines) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    // WriteFile hands the lines over as they are written, to a file's cache or a pipe's reader;
    // a flush after it would wait for the disk or for the reader, on the listener's thread.
    DWORD written = 0;
    ::WriteFile(m_hOutput, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                /* lpOverlapped */ nullptr);
  }

 private:
  HANDLE m_hOutput;  // not owned: it is the process's standard output
  bool m_isConsole = false;
};

}  // namespace

std::unique_ptr<ConsoleDevice> OpenStandardOutput() { return std::make_unique<Win32Console>(); }

}  // namespace platform
