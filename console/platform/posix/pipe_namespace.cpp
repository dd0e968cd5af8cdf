#include "platform/pipe_namespace.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "private_folder.h"
#include "unique_fd.h"

namespace platform {

namespace {

const char kFallbackRoot[] = "/tmp";
const char kFolderPattern[] = "/Tavrenwick_Cons.XXXXXX";

// The most bytes of a socket's path: its address holds them and a NUL.
constexpr size_t kLongestSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// A folder's path without the separators at its end; "/" itself becomes the empty text, to
// which the run's folder is added as "/<name>".
std::string WithoutTrailingSeparators(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// The most links that one path may lead through, as the system itself allows.
constexpr int kMostLinks = 40;

bool IsOwnedByUserOrRoot(const struct stat& info) {
  return info.st_uid == ::geteuid() || info.st_uid == 0;
}

// Whether only the user and root can change what an entry of this folder names: the user or
// root owns it, and others may write to it only where the sticky bit keeps them to their own
// entries.
bool IsSafeFolder(const struct stat& info) {
  return S_ISDIR(info.st_mode) && IsOwnedByUserOrRoot(info) &&
         ((info.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (info.st_mode & S_ISVTX) != 0);
}

// The names of a path, in order; "." and empty names left out.
std::vector<std::string> PathNames(const std::string& path) {
  std::vector<std::string> names;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(name);
    start = end + 1;
  }
  return names;
}

// Whether a folder may hold the run's folder. Whoever can rename entries in it could move the
// helper's folder away and put one of their own under its name, which would then receive the
// helper's connections; and whoever can change what any part of its path names could put a
// folder of their own in its place during the run. So every folder that the path leads
// through, from "/" on and through every link on the way, must be safe, and every link must be
// the user's or root's: in a sticky folder the owner of a link may replace it.
bool IsSafeRoot(const std::string& root) {
  struct stat info {};
  if (::lstat("/", &info) != 0 || !IsSafeFolder(info)) return false;
  std::string folder;  // where the walk stands, "" for "/"; no link in it
  std::vector<std::string> left = PathNames(root);
  int links = 0;
  while (!left.empty()) {
    const std::string name = left.front();
    left.erase(left.begin());
    if (name == "..") {
      folder.erase(folder.empty() ? 0 : folder.rfind('/'));
      continue;
    }
    const std::string entry = folder + "/" + name;
    if (::lstat(entry.c_str(), &info) != 0 || !IsOwnedByUserOrRoot(info)) return false;
    if (S_ISLNK(info.st_mode)) {
      if (++links > kMostLinks) return false;
      std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
      const ssize_t length = ::readlink(entry.c_str(), target.data(), target.size());
      if (length <= 0 || static_cast<size_t>(length) >= target.size()) return false;
      const std::string to(target.data(), static_cast<size_t>(length));
      std::vector<std::string> names = PathNames(to);
      names.insert(names.end(), left.begin(), left.end());
      left = std::move(names);
      if (to[0] == '/') folder.clear();
      continue;
    }
    if (!IsSafeFolder(info)) return false;
    folder = entry;
  }
  return true;
}

// Makes a folder that only this user can enter, under a name that nobody can foresee, and opens
// it without following a link. Gives its path, or the empty text with errno set.
std::string MakePrivateFolder(const std::string& root, UniqueFd& opened) {
  const std::string pattern = root + kFolderPattern;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the directory with mode 0700 less the umask, and fails rather than take one
  // that exists: no other user can reach the sockets in it, nor put one there under our names.
  if (::mkdtemp(buffer.data()) == nullptr) return std::string();
  std::string folder = buffer.data();
  struct stat info {};
  UniqueFd fd;
  if (GivePrivateMode(AT_FDCWD, folder.c_str())) {
    fd.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  if (!fd || ::fstat(fd.get(), &info) != 0) {
    const int error = errno;
    ::rmdir(folder.c_str());
    errno = error;
    return std::string();
  }
  // The folder just made, and nothing else: the user's own, and closed to everybody else.
  if (!IsPrivateFolder(info)) {
    errno = EPERM;
    return std::string();
  }
  opened = std::move(fd);
  return folder;
}

}  // namespace

struct PipeNamespace::Place {
  std::string directory;  // the run's private directory, removed at the end
  // The run's directory, opened without following a link, so that the end of the run removes
  // names in this very folder whatever its path has come to name since.
  UniqueFd opened;
  std::vector<std::string> removed;  // the names removed at the end
};

PipeNamespace::PipeNamespace(size_t longestNameBytes) {
  // The pipe paths are "<root>/Tavrenwick_Cons.XXXXXX/<name>", and each must fit in a socket's
  // address.
  const size_t beyondRoot = std::strlen(kFolderPattern) + 1 + longestNameBytes;
  auto fits = [&](const std::string& root) {
    return root.size() + beyondRoot <= kLongestSocketPath;
  };

  // TMPDIR when it names a safe folder that takes the run's folder and leaves room for the
  // names; /tmp when it is unset, relative, too long, not safe, or refuses the folder.
  std::vector<std::string> roots;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') {
    const std::string root = WithoutTrailingSeparators(tmp);
    if (fits(root) && IsSafeRoot(root)) roots.push_back(root);
  }
  roots.push_back(kFallbackRoot);

  for (const std::string& root : roots) {
    UniqueFd opened;
    std::string directory = MakePrivateFolder(root, opened);
    if (!directory.empty()) {
      m_prefix = text::FromUtf8(directory + "/");
      m_place = std::make_unique<Place>(Place{std::move(directory), std::move(opened), {}});
      return;
    }
    m_failure.code = static_cast<uint32_t>(errno);
    m_failedFolder = text::FromUtf8(root);
  }
  // No private folder at all. A folder of a fixed or foreseeable name is no way out: another
  // user could have made it first and would then serve the helper's pipes.
  m_advice = u"Set TMPDIR to a short path of a folder that you can write to.";
}

void PipeNamespace::RemoveAtEnd(const WString& path) {
  if (m_prefix.empty() || path.size() <= m_prefix.size() ||
      path.compare(0, m_prefix.size(), m_prefix) != 0) {
    return;
  }
  const std::string name = text::ToUtf8(path.substr(m_prefix.size()));
  // A name of this folder, never one of another folder below it or above it.
  if (name.find('/') != std::string::npos || name == "..") return;
  m_place->removed.push_back(name);
}

PipeNamespace::~PipeNamespace() {
  if (!m_place) return;
  // Only the run's own names, in the folder that was made for the run: a link put in its place
  // is never followed, and nothing else in the folder is touched. A name that is not there (the
  // listener removed its own) is no failure.
  for (const std::string& name : m_place->removed) {
    ::unlinkat(m_place->opened.get(), name.c_str(), 0);
  }
  // An empty directory is all that rmdir removes, so the path is safe here: a folder that holds
  // anything else stays.
  ::rmdir(m_place->directory.c_str());
}

}  // namespace platform
