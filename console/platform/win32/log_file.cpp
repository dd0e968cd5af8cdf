#include "platform/log_file.h"

#include <windows.h>

#include <string>

#include "platform/common/harmless_text.h"
#include "unique_handle.h"
#include "wide.h"

namespace platform {

namespace {

// How long an append waits for another run's append to the same file before it writes all the
// same: the other run may hang on a slow share, and this run's lines must not wait for it.
constexpr DWORD kAppendTurnMilliseconds = 2000;

// The turn to append to one file, shared by every run that appends to it. A handle opened with
// append access alone appends each write as one step on Windows, but not where the end of the
// file is found first and written at after (Wine takes the size, then writes there): two runs
// that append at once could then write at the same place, and one's lines would be lost under
// the other's. So each append takes this turn, named by the file's identity (its volume and
// its index on it, whatever path named it); without a name, or without the turn in time, the
// append goes ahead as the system would take it.
class AppendTurn {
 public:
  explicit AppendTurn(HANDLE file) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file, &info)) return;
    WString name = u"Local\\Tavrenwick_Cons log ";
    for (const DWORD part : {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow}) {
      for (int shift = 28; shift >= 0; shift -= 4) {
        name += u"0123456789ABCDEF"[(part >> shift) & 0xF];
      }
    }
    m_mutex.reset(
        ::CreateMutexW(/* lpMutexAttributes */ nullptr, /* bInitialOwner */ FALSE, Wide(name)));
  }

  // Held for one append; a run that ended while it held the turn left it abandoned, which
  // hands it on as well.
  class Held {
   public:
    explicit Held(HANDLE mutex) {
      if (mutex == nullptr) return;
      const DWORD waited = ::WaitForSingleObject(mutex, kAppendTurnMilliseconds);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) m_mutex = mutex;
    }
    ~Held() {
      if (m_mutex != nullptr) ::ReleaseMutex(m_mutex);
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    HANDLE m_mutex = nullptr;
  };

  HANDLE get() const { return m_mutex.get(); }

 private:
  UniqueHandle m_mutex;
};

class Win32LogFile final : public LogFile {
 public:
  explicit Win32LogFile(UniqueFile file) : m_file(std::move(file)), m_turn(m_file.get()) {}

  bool Append(const std::string& utf8Lines, SystemError& error) override {
    // A Windows text file, as the redirected output of this build is.
    std::string bytes;
    bytes.reserve(utf8Lines.size() + 8);
    for (char c : common::HarmlessLines(utf8Lines)) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
    // Opened with append access alone, so each write goes to the end of the file: with the
    // turn held, another run's lines land before or after these, never inside or over them.
    const AppendTurn::Held held(m_turn.get());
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
  AppendTurn m_turn;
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
