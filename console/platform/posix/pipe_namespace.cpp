#include "platform/pipe_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

// Makes a folder that only this user can enter, under a name that nobody can foresee. Gives its
// path, or the empty text with errno set.
std::string MakePrivateFolder(const std::string& root) {
  const std::string pattern = root + kFolderPattern;
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // mkdtemp makes the directory with mode 0700 and fails rather than take one that exists: no
  // other user can reach the sockets in it, nor put one there under our names.
  if (::mkdtemp(buffer.data()) == nullptr) return std::string();
  return buffer.data();
}

}  // namespace

PipeNamespace::PipeNamespace(size_t longestNameBytes) {
  // The pipe paths are "<root>/Tavrenwick_Cons.XXXXXX/<name>", and each must fit in a socket's
  // address.
  const size_t beyondRoot = std::strlen(kFolderPattern) + 1 + longestNameBytes;
  auto fits = [&](const std::string& root) {
    return root.size() + beyondRoot <= kLongestSocketPath;
  };

  // TMPDIR when it names a folder that takes the run's folder and leaves room for the names;
  // /tmp when it is unset, relative, too long, or refuses the folder.
  std::vector<std::string> roots;
  const char* tmp = std::getenv("TMPDIR");
  if (tmp != nullptr && tmp[0] == '/') {
    const std::string root = WithoutTrailingSeparators(tmp);
    if (fits(root)) roots.push_back(root);
  }
  roots.push_back(kFallbackRoot);

  for (const std::string& root : roots) {
    m_directory = MakePrivateFolder(root);
    if (!m_directory.empty()) {
      m_prefix = text::FromUtf8(m_directory + "/");
      return;
    }
    m_failure.code = static_cast<uint32_t>(errno);
    m_failedFolder = text::FromUtf8(root);
  }
  // No private folder at all. A folder of a fixed or foreseeable name is no way out: another
  // user could have made it first and would then serve the helper's pipes.
}

PipeNamespace::~PipeNamespace() {
  if (m_directory.empty()) return;
  // Whatever a converter that crashed left behind goes with the directory.
  if (DIR* dir = ::opendir(m_directory.c_str())) {
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) ::unlink((m_directory + "/" + name).c_str());
  }
  ::rmdir(m_directory.c_str());
}

}  // namespace platform
