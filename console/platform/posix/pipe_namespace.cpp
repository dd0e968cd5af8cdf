#include "platform/pipe_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace platform {

namespace {

std::string TemporaryRoot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string root = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // A socket's path must fit in 108 bytes; the pipe names take about 50 of them.
  if (root.size() > 40) root = "/tmp";
  return root;
}

}  // namespace

PipeNamespace::PipeNamespace() {
  // mkdtemp makes the directory with mode 0700: no other user can reach the sockets in it, nor
  // put one there under our names.
  std::string pattern = TemporaryRoot() + "/Tavrenwick_Cons.XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) != nullptr) {
    m_directory = buffer.data();
    m_prefix = text::FromUtf8(m_directory + "/");
  } else {
    // No place for the pipes: they cannot be made, and the run reports that it cannot reach
    // the converter.
    m_prefix = text::FromUtf8(pattern + "/");
  }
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
