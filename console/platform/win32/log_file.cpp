#include "platform/log_file.h"

#include <windows.h>

#include <string>

#include "platform/common/harmless_text.h"
#include "unique_handle.h"
#include "wide.h"

namespace platform {

namespace {

class Win32LogFile final : public LogFile {
 public:
  explicit Win32LogFile(UniqueFile file) : m_file(std::move(file)) {}

  bool Append(const std::string& utf8Lines, SystemError& error) override {
    // A Windows text file, as the redirected output of this build is.
    std::string bytes;
    bytes.reserve(utf8Lines.size() + 8);
    for (char c : common::HarmlessLines(utf8Lines)) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    // Opened with append access alone, so each write goes to the end of the file as one step:
    // another run's lines land before or after these, never inside them.
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD written = 0;
      if (!::WriteFile(m_file.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done),
                       &written, /* lpOverlapped */ nullptr)) {
        error.code = ::GetLastError();
        EndCutLine(bytes, done);
        return false;
      }
      if (written == 0) {
        error.code = ERROR_WRITE_FAULT;
        EndCutLine(bytes, done);
        return false;
      }
      done += written;
    }
    return true;
  }

 private:
  // A line cut short would run into whatever the next writer appends: one try to end it, and
  // the file is given up either way. Never truncated, since another run may be appending too.
  void EndCutLine(const std::string& bytes, size_t done) {
    if (done == 0 || bytes[done - 1] == '\n') return;
    DWORD written = 0;
    ::WriteFile(m_file.get(), "\r\n", 2, &written, /* lpOverlapped */ nullptr);
  }

  UniqueFile m_file;
};

}  // namespace

std::unique_ptr<LogFile> OpenLogFile(const WString& path, SystemError& error) {
  // Shared for reading, writing and deletion: the file can be read, renamed or rotated while
  // the run goes on, and another run may append to it at the same time.
  UniqueFile file(::CreateFileW(Wide(path), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                /* lpSecurityAttributes */ nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, /* hTemplateFile */ nullptr));
  if (!file) {
    error.code = ::GetLastError();
    return nullptr;
  }
  return std::make_unique<Win32LogFile>(std::move(file));
}

bool IsAbsolutePath(const WString& path) {
  const auto separator = [](char16_t c) { return c == u'\\' || c == u'/'; };
  if (path.size() >= 2 && separator(path[0]) && separator(path[1])) return true;
  const bool driveLetter = path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') ||
                                                (path[0] >= u'a' && path[0] <= u'z'));
  return driveLetter && path[1] == u':' && separator(path[2]);
}

}  // namespace platform
