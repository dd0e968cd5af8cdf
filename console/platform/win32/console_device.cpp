#include "platform/console_device.h"

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/common/following_console.h"
#include "platform/common/harmless_text.h"
#include "wide.h"

namespace platform {

namespace {

// Not in the headers for the Windows versions this build targets.
constexpr DWORD kVirtualTerminalProcessing = 0x0004;

// Older consoles refuse a single write of more than about 64 KiB; a batch of long messages can
// hold more.
constexpr size_t kLargestWriteUnits = 8192;

class Win32Console final : public ConsoleDevice {
 public:
  Win32Console() : m_hOutput(::GetStdHandle(STD_OUTPUT_HANDLE)) {
    DWORD mode = 0;
    m_isConsole = ::GetConsoleMode(m_hOutput, &mode) != 0;
    // Carriage return, line feed and the wrap after the last column move the cursor the plain
    // way only with processed output and wrapping on, and without terminal sequences, whose
    // wrap waits for the next character.
    m_plainCursor = m_isConsole && (mode & ENABLE_PROCESSED_OUTPUT) != 0 &&
                    (mode & ENABLE_WRAP_AT_EOL_OUTPUT) != 0 &&
                    (mode & kVirtualTerminalProcessing) == 0;
  }

  bool IsConsole() const override { return m_isConsole; }

  void WriteText(const WString& shown) override {
    const WString text = common::HarmlessText(shown);
    size_t done = 0;
    while (done < text.size()) {
      size_t count = std::min(text.size() - done, kLargestWriteUnits);
      // A surrogate pair stays in one write.
      const char16_t last = text[done + count - 1];
      if (count > 1 && done + count < text.size() && last >= 0xD800 && last <= 0xDBFF) --count;
      DWORD written = 0;
      // A console that refuses the text shows nothing of it; there is nobody to tell.
      if (!::WriteConsoleW(m_hOutput, Wide(text) + done, static_cast<DWORD>(count), &written,
                           /* lpReserved */ nullptr)) {
        return;
      }
      done += count;
    }
  }

  void SaveTitle() override {
    if (!m_isConsole) return;
    std::vector<wchar_t> buffer(kLongestTitle + 1, L'\0');
    const DWORD length = ::GetConsoleTitleW(buffer.data(), static_cast<DWORD>(buffer.size()));
    // An empty title reads as 0 as well; either way there is a title to put back, and a
    // title that could not be read is put back as the empty one.
    static_cast<void>(length);
    buffer.back() = L'\0';
    m_savedTitle = FromWide(buffer.data());
    m_titleSaved = true;
  }

  void SetTitle(const WString& title) override {
    if (!m_isConsole) return;
    // A title the console refuses leaves the old one; there is nobody to tell.
    static_cast<void>(::SetConsoleTitleW(Wide(title)));
  }

  void RestoreTitle() override {
    if (!m_titleSaved) return;
    static_cast<void>(::SetConsoleTitleW(Wide(m_savedTitle)));
  }

  bool GetBufferInfo(ConsoleBufferInfo& info) override {
    CONSOLE_SCREEN_BUFFER_INFO buffer;
    if (!::GetConsoleScreenBufferInfo(m_hOutput, &buffer)) return false;
    info.width = buffer.dwSize.X;
    info.cursorRow = buffer.dwCursorPosition.Y;
    info.height = m_plainCursor ? buffer.dwSize.Y : 0;
    info.cursorColumn = buffer.dwCursorPosition.X;
    return true;
  }

  void SetCursorPosition(int16_t column, int16_t row) override {
    COORD position{column, row};
    // A position outside the buffer is refused and the cursor stays put, which is what the
    // writer expects of it.
    if (!::SetConsoleCursorPosition(m_hOutput, position)) return;
  }

  void WriteRedirected(const std::string& utf8Lines) override {
    // A log on Windows gets Windows line ends; one write keeps each call's lines together.
    std::string bytes;
    bytes.reserve(utf8Lines.size() + 8);
    for (char c : common::HarmlessLines(utf8Lines)) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    // WriteFile hands the lines over as they are written, to a file's cache or a pipe's reader;
    // a flush after it would wait for the disk or for the reader, on the listener's thread.
    DWORD written = 0;
    // A log that cannot be written to loses the lines; the run goes on and keeps its exit code.
    if (!::WriteFile(m_hOutput, bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                     /* lpOverlapped */ nullptr)) {
      return;
    }
  }

 private:
  // The longest title GetConsoleTitleW is asked for; a longer one is put back cut short.
  static constexpr size_t kLongestTitle = 4096;

  HANDLE m_hOutput;  // not owned: it is the process's standard output
  WString m_savedTitle;
  bool m_titleSaved = false;
  bool m_isConsole = false;
  bool m_plainCursor = false;
};

}  // namespace

// Every console call is a trip to the console host, so the cursor is followed in front of it.
const bool kEndOnFreshLine = false;

std::unique_ptr<ConsoleDevice> OpenStandardOutput() {
  return std::make_unique<FollowingConsole>(std::make_unique<Win32Console>());
}

}  // namespace platform
