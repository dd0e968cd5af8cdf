#include "platform/session_lock.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "private_folder.h"
#include "unique_fd.h"

namespace platform {

const int32_t kSessionBusyExitCode = 75;

namespace {

const char kFolderName[] = ".Tavrenwick_Cons";

// How long a run that finds the lock taken waits for the holder's process id: the holder writes
// it just after it has taken the lock, so an empty file is a holder between those two steps.
constexpr int kHolderReads = 50;
constexpr std::chrono::milliseconds kHolderReadPause{20};

// The home directory that the user database gives for the effective user; the environment
// does not count, since cron and a login shell set it differently and each run of a user must
// find the same lock. Empty, with errno set (0 when the user has no entry), when there is none.
std::string UserHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  for (;;) {
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0) {
      errno = error;
      return std::string();
    }
    break;
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    errno = 0;
    return std::string();
  }
  return found->pw_dir;
}

// Whether the folder that holds the lock's folder is safe to hold it, by the rule of the pipes'
// folder: whoever can rename entries in it could put a folder of their own in place of the
// user's, so only the user and root may own it, and others may write to it only where the
// sticky bit keeps them to their own entries.
bool IsSafeParent(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (info.st_uid != ::geteuid() && info.st_uid != 0) return false;
  return (info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0;
}

// The process id of the holder as it wrote it: decimal digits, nothing else.
std::string ReadHolder(int fd) {
  char buffer[32];
  const ssize_t count = ::pread(fd, buffer, sizeof buffer, 0);
  if (count <= 0) return std::string();
  std::string digits(buffer, static_cast<size_t>(count));
  if (digits.find_first_not_of("0123456789") != std::string::npos) return std::string();
  return digits;
}

}  // namespace

struct SessionLock::Held {
  UniqueFd file;
};

SessionLock::SessionLock(const WString& lockName) {
  errno = 0;
  const std::string home = UserHome();
  if (home.empty()) {
    m_step = Step::UserFolder;
    m_failure.code = static_cast<uint32_t>(errno);
    return;
  }
  Take(lockName, text::FromUtf8(home));
}

SessionLock::SessionLock(const WString& lockName, const WString& parent) { Take(lockName, parent); }

SessionLock::~SessionLock() = default;

void SessionLock::Take(const WString& lockName, const WString& parent) {
  const std::string parentPath = text::ToUtf8(parent);
  const std::string folderPath = parentPath + "/" + kFolderName;
  const auto fail = [&](Step step, const std::string& place, int error) {
    m_state = State::Failed;
    m_step = step;
    m_place = text::FromUtf8(place);
    m_failure.code = static_cast<uint32_t>(error);
  };

  const UniqueFd parentFd(::open(parentPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return fail(Step::Folder, parentPath, errno);
  if (!IsSafeParent(parentFd.get())) return fail(Step::NotPrivate, parentPath, 0);
  if (::mkdirat(parentFd.get(), kFolderName, kPrivateFolderMode) == 0) {
    if (!GivePrivateMode(parentFd.get(), kFolderName)) return fail(Step::Folder, folderPath, errno);
  } else if (errno != EEXIST) {
    return fail(Step::Folder, folderPath, errno);
  }
  // Opened without following a link, and checked once open: the very folder that holds the
  // lock is the user's own and closed to everybody else, so nobody else can hold the lock or
  // put a file of their own in its place.
  const UniqueFd folder(
      ::openat(parentFd.get(), kFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fail(Step::Folder, folderPath, errno);
  struct stat info {};
  if (::fstat(folder.get(), &info) != 0) return fail(Step::Folder, folderPath, errno);
  // A folder that an earlier run made under a umask that took its execute bit.
  if (!MendPrivateFolder(folder.get(), info)) return fail(Step::Folder, folderPath, errno);
  if (!IsPrivateFolder(info)) return fail(Step::NotPrivate, folderPath, 0);

  const std::string fileName = text::ToUtf8(lockName) + ".lock";
  const std::string filePath = folderPath + "/" + fileName;
  // Closed on exec, so that the converter and what it starts never hold the lock: a flock
  // belongs to the open file, and every descriptor of it would keep it taken.
  UniqueFd file(::openat(folder.get(), fileName.c_str(),
                         O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, 0600));
  if (!file) return fail(Step::File, filePath, errno);
  int locked = 0;
  do {
    locked = ::flock(file.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno != EWOULDBLOCK) return fail(Step::File, filePath, errno);
    m_state = State::Busy;
    for (int read = 0; read < kHolderReads && m_holder.empty(); ++read) {
      if (read > 0) std::this_thread::sleep_for(kHolderReadPause);
      m_holder = text::FromUtf8(ReadHolder(file.get()));
    }
    return;
  }

  // The lock is what keeps the session to one run; the process id only names the holder in the
  // line of a run it refuses. A failure to write it leaves the lock held and that line without
  // its number.
  const std::string pid = std::to_string(::getpid());
  if (::ftruncate(file.get(), 0) == 0) {
    const ssize_t written = ::pwrite(file.get(), pid.data(), pid.size(), 0);
    static_cast<void>(written);
  }
  m_state = State::Held;
  m_held = std::make_unique<Held>(Held{std::move(file)});
}

}  // namespace platform
