#pragma once

// The folders the helper owns, the pipes' folder of a run and the lock's folder: the user's own,
// with mode 0700, so that nobody else can reach what they hold.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

constexpr mode_t kPrivateFolderMode = 0700;

// Whether a folder is the user's own and closed to everybody else.
inline bool IsPrivateFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
         (info.st_mode & 0777) == kPrivateFolderMode;
}

// Gives a folder that the helper has just made, as the name in that folder, the mode it is
// checked for. mkdir and mkdtemp take the umask off their mode, and one that takes the
// owner's execute bit (umask 0177, say) would leave a folder that the check refuses. The umask
// itself stays as it is: it belongs to the whole process, whose other threads may be making
// files at that moment. The name is changed by its path, which follows a link; only the user
// or root can put anything else under it, since the folder that holds it is one where others
// cannot rename entries, and the folder is checked once it is open in any case. False with
// errno set when it cannot be changed.
inline bool GivePrivateMode(int parentFd, const char* name) {
  return ::fchmodat(parentFd, name, kPrivateFolderMode, 0) == 0;
}

// Mends a folder that a run made before the umask was taken into account: the user's own, open
// without following a link, nothing for group and others, but without the owner's execute bit,
// which made it unusable as a folder. It gets mode 0700 and its new state in info. Any other
// folder is left as it is, to be refused: a mode that grants others anything was set by
// somebody on purpose, or by somebody else. False with errno set when the change failed.
inline bool MendPrivateFolder(int fd, struct stat& info) {
  const bool mendable = S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() &&
                        (info.st_mode & (S_IRWXG | S_IRWXO)) == 0 && (info.st_mode & S_IXUSR) == 0;
  if (!mendable) return true;
  return ::fchmod(fd, kPrivateFolderMode) == 0 && ::fstat(fd, &info) == 0;
}

}  // namespace platform
