#include "platform/session_lock.h"

#include <windows.h>

#include <string>

#include "unique_handle.h"
#include "wide.h"

namespace platform {

const int32_t kSessionBusyExitCode = ERROR_BUSY;

namespace {

const char16_t kFolderName[] = u"\\Tavrenwick_Cons";
const char16_t kBelowProfile[] = u"\\AppData\\Local";

// How long a run that finds the lock taken waits for the holder's process id: the holder writes
// it just after it has opened the file, so an empty file is a holder between those two steps.
constexpr int kHolderReads = 50;
constexpr DWORD kHolderReadPauseMilliseconds = 20;

// The value of an environment variable, or the empty text.
WString Variable(const char16_t* name) {
  WString value(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = ::GetEnvironmentVariableW(Wide(WString(name)), Wide(value),
                                                   static_cast<DWORD>(value.size()));
    if (length == 0) return WString();
    if (length < value.size()) {
      value.resize(length);
      return value;
    }
    value.resize(length);
  }
}

// A path that names one place whatever the current directory and drive: "X:\..." or a UNC
// path "\\server\share\...".
bool IsFullPath(const WString& path) {
  if (path.size() >= 3 && path[1] == u':' && path[2] == u'\\') return true;
  return path.size() >= 3 && path[0] == u'\\' && path[1] == u'\\';
}

WString WithoutTrailingSeparators(WString path) {
  while (path.size() > 3 && path.back() == u'\\') path.pop_back();
  return path;
}

// The user's local application data folder. The shell's own answer would take shell32, which
// the program does not import; the variable that the system sets from the user's profile for
// every logon, a scheduled task's included, is the same folder, and the profile stands in for a
// variable that is missing or names no full path.
WString LocalApplicationData() {
  const WString local = Variable(u"LOCALAPPDATA");
  if (IsFullPath(local)) return WithoutTrailingSeparators(local);
  const WString profile = Variable(u"USERPROFILE");
  if (IsFullPath(profile)) return WithoutTrailingSeparators(profile) + kBelowProfile;
  return WString();
}

// The process id of the holder as it wrote it: decimal digits, nothing else.
WString ReadHolder(const WString& path) {
  // Writing and deleting are shared, as the holder has the file open for writing.
  const UniqueFile file(::CreateFileW(
      Wide(path), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      /* lpSecurityAttributes */ nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
      /* hTemplateFile */ nullptr));
  if (!file) return WString();
  char buffer[32];
  DWORD count = 0;
  if (!::ReadFile(file.get(), buffer, sizeof buffer, &count, /* lpOverlapped */ nullptr) ||
      count == 0) {
    return WString();
  }
  const std::string digits(buffer, count);
  if (digits.find_first_not_of("0123456789") != std::string::npos) return WString();
  return text::FromUtf8(digits);
}

}  // namespace

struct SessionLock::Held {
  UniqueFile file;
};

SessionLock::SessionLock(const WString& lockName) {
  const WString local = LocalApplicationData();
  if (local.empty()) {
    m_step = Step::UserFolder;
    return;
  }
  Take(lockName, local);
}

SessionLock::SessionLock(const WString& lockName, const WString& parent) { Take(lockName, parent); }

SessionLock::~SessionLock() = default;

void SessionLock::Take(const WString& lockName, const WString& parent) {
  const WString folder = WithoutTrailingSeparators(parent) + kFolderName;
  const auto fail = [&](Step step, const WString& place, DWORD error) {
    m_state = State::Failed;
    m_step = step;
    m_place = place;
    m_failure.code = error;
  };

  // The folder inherits the security of the user's profile, which is the user's alone. A link
  // or junction in its place could lead the lock somewhere others reach, so one is refused.
  if (!::CreateDirectoryW(Wide(folder), /* lpSecurityAttributes */ nullptr) &&
      ::GetLastError() != ERROR_ALREADY_EXISTS) {
    return fail(Step::Folder, folder, ::GetLastError());
  }
  const DWORD attributes = ::GetFileAttributesW(Wide(folder));
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(Step::Folder, folder, ::GetLastError());
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return fail(Step::NotPrivate, folder, 0);
  }

  const WString path = folder + u"\\" + lockName + u".lock";
  // Only reading is shared, so a second open for writing fails while this one is open, and the
  // system closes it however the process ends. No security attributes: the handle is not
  // inherited, so neither the converter nor what it starts holds the lock.
  UniqueFile file(::CreateFileW(Wide(path), GENERIC_WRITE, FILE_SHARE_READ,
                                /* lpSecurityAttributes */ nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, /* hTemplateFile */ nullptr));
  if (!file) {
    const DWORD error = ::GetLastError();
    if (error != ERROR_SHARING_VIOLATION) return fail(Step::File, path, error);
    m_state = State::Busy;
    for (int read = 0; read < kHolderReads && m_holder.empty(); ++read) {
      if (read > 0) ::Sleep(kHolderReadPauseMilliseconds);
      m_holder = ReadHolder(path);
    }
    return;
  }

  // The lock is what keeps the session to one run; the process id only names the holder in the
  // line of a run it refuses. A failure to write it leaves the lock held and that line without
  // its number.
  const std::string pid = std::to_string(::GetCurrentProcessId());
  DWORD written = 0;
  if (::WriteFile(file.get(), pid.data(), static_cast<DWORD>(pid.size()), &written,
                  /* lpOverlapped */ nullptr)) {
    const BOOL ended = ::SetEndOfFile(file.get());
    static_cast<void>(ended);
  }
  m_state = State::Held;
  m_held = std::make_unique<Held>(Held{std::move(file)});
}

}  // namespace platform
