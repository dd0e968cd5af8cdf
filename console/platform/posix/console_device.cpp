#include "platform/console_device.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

#include "platform/common/harmless_text.h"

namespace platform {

namespace {

// Waits until fd takes more bytes; false when it never will.
bool WaitUntilWritable(int fd) {
  for (;;) {
    pollfd poller{fd, POLLOUT, 0};
    const int ready = ::poll(&poller, 1, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return false;
    // A reader that has gone or a device in error: the next write says which, and fails.
    return true;
  }
}

// Writes all of the bytes, going on after a signal or a partial write. Standard output may be
// non-blocking, left so by the caller or by an earlier program on the same terminal or pipe (the
// flag belongs to the open file, which they share): a reader that is slow for a moment then
// must not cost lines, so a full pipe is waited out as a blocking write would wait it out.
void WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && WaitUntilWritable(fd)) continue;
      return;
    }
    done += static_cast<size_t>(n);
  }
}

// The terminal on standard output, made to behave like a Windows console screen buffer: the
// cursor moves to the next row as soon as the last column has been written, where a terminal
// would wait for the next character; line feed also returns to column 0. The device keeps the
// cursor's column itself, counting one column a character, since asking the terminal would
// mean reading its answer from standard input.
//
// What one operation of the writer writes goes to the terminal in one write, and the width is
// read once for it: every write and every ioctl on a terminal costs a trip through the kernel's
// terminal layer, and a converter can report many thousands of times a second.
class TerminalDevice final : public ConsoleDevice {
 public:
  bool IsConsole() const override { return true; }

  void WriteText(const WString& text) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int width = CurrentWidth();
    std::string& out = m_pending;
    WString run;
    auto flushRun = [&] {
      out += text::ToUtf8(run);
      run.clear();
    };
    for (size_t i = 0; i < text.size(); ++i) {
      char16_t c = text[i];
      m_wrapped = false;
      if (c == u'\r') {
        flushRun();
        out += '\r';
        m_column = 0;
        continue;
      }
      if (c == u'\n') {
        flushRun();
        out += "\r\n";
        m_column = 0;
        continue;
      }
      // No control character from a converter's text reaches the terminal, where it could
      // start an escape sequence.
      if (common::IsControl(c)) c = u'?';
      run += c;
      // A surrogate pair takes one column, on its second half.
      const bool highSurrogate = c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() &&
                                 text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
      if (highSurrogate) continue;
      ++m_column;
      if (width > 0 && m_column >= width) {
        flushRun();
        out += "\r\n";
        m_column = 0;
        m_wrapped = true;
      }
    }
    flushRun();
  }

  bool WrappedToRowStart() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_wrapped;
  }

  bool GetBufferInfo(ConsoleBufferInfo& info) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int width = CurrentWidth();
    if (width <= 0) return false;
    info.width = static_cast<int16_t>(width > 32767 ? 32767 : width);
    // The writer only ever moves within the cursor's row, and the terminal's rows are not
    // numbered for us: row 0 stands for the cursor's row.
    info.cursorRow = 0;
    return true;
  }

  void SetCursorPosition(int16_t column, int16_t /*row*/) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    const int width = CurrentWidth();
    if (column < 0 || width <= 0 || column >= width) return;
    m_pending += "\r";
    if (column > 0) m_pending += "\x1b[" + std::to_string(column) + "C";
    m_column = column;
    m_wrapped = false;
  }

  void Flush() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    WriteAll(STDOUT_FILENO, m_pending);
    m_pending.clear();
    // The next operation reads the width afresh: the user may have resized the terminal.
    m_width = -1;
  }

  void WriteRedirected(const std::string& utf8Lines) override {
    WriteAll(STDOUT_FILENO, utf8Lines);
  }

  // The xterm sequences: push the window and icon titles on the title stack, set both, pop
  // them. A control character of the title would end or break the sequence.
  void SaveTitle() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending += "\x1b[22;0t";
  }
  void SetTitle(const WString& title) override {
    WString shown = title;
    for (char16_t& c : shown) {
      if (common::IsControl(c)) c = u'?';
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending += "\x1b]0;" + text::ToUtf8(shown) + "\x07";
  }
  void RestoreTitle() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_pending += "\x1b[23;0t";
  }

 private:
  int CurrentWidth() {
    if (m_width < 0) {
      winsize size{};
      m_width = ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
    }
    return m_width;
  }

  std::mutex m_mutex;
  int m_column = 0;
  int m_width = -1;  // the terminal's width for the operation under way, -1 once it is over
  // The last character written filled its row, and the device moved on to the next.
  bool m_wrapped = false;
  std::string m_pending;  // what the operation under way has written so far
};

// Standard output that is a file, a pipe or nothing at all.
class RedirectedDevice final : public ConsoleDevice {
 public:
  bool IsConsole() const override { return false; }
  void WriteText(const WString&) override {}
  bool GetBufferInfo(ConsoleBufferInfo&) override { return false; }
  void SetCursorPosition(int16_t, int16_t) override {}
  void WriteRedirected(const std::string& utf8Lines) override {
    // One write a call keeps the lines of the two worker threads whole in the log.
    WriteAll(STDOUT_FILENO, common::HarmlessLines(utf8Lines));
  }
};

}  // namespace

const bool kEndOnFreshLine = true;

std::unique_ptr<ConsoleDevice> OpenStandardOutput() {
  if (::isatty(STDOUT_FILENO) == 1) return std::make_unique<TerminalDevice>();
  return std::make_unique<RedirectedDevice>();
}

}  // namespace platform
