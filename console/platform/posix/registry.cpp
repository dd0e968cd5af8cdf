#include "platform/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

#include "base/reg_file.h"
#include "platform/system_text.h"
#include "unique_fd.h"

// HKEY_CURRENT_USER is one file in the registry editor's export format, in the user's
// configuration folder. It is read afresh for every value: each setting is read once per
// process, so there is nothing worth keeping between reads.

namespace platform {

const char16_t kUserSettingsPlace[] =
    u"~/.config/Corvantic/HKCU.reg ($XDG_CONFIG_HOME/Corvantic/HKCU.reg\r\n"
    u"where that is set), as the registry editor exports HKEY_CURRENT_USER";

namespace {

// $XDG_CONFIG_HOME/Corvantic/HKCU.reg, or ~/.config/Corvantic/HKCU.reg when the variable is
// unset or empty. A relative XDG_CONFIG_HOME is passed over too, as the base directory
// convention asks: it would name a different file in every working directory.
std::string HiveFilePath() {
  const char* configHome = std::getenv("XDG_CONFIG_HOME");
  if (configHome != nullptr && configHome[0] == '/') {
    return std::string(configHome) + "/Corvantic/HKCU.reg";
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] == '\0') return std::string();
  return std::string(home) + "/.config/Corvantic/HKCU.reg";
}

// False, with the system's error code, when the file cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string& bytesOut, int& error) {
  const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    error = errno;
    return false;
  }
  std::string bytes;
  char chunk[16384];
  while (true) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    if (got == 0) break;
    bytes.append(chunk, static_cast<size_t>(got));
  }
  bytesOut = std::move(bytes);
  return true;
}

}  // namespace

registry::RegistryValue ReadUserValue(const WString& keyPath, const WString& valueName,
                                      uint32_t bufferBytes) {
  const std::string path = HiveFilePath();
  std::string bytes;
  int error = 0;
  // No file, or one that cannot be read, is a registry without the key.
  if (path.empty() || !ReadWholeFile(path, bytes, error)) return registry::RegistryValue{};
  return regfile::ReadValue(bytes, keyPath, valueName, bufferBytes);
}

WString FoldKeyName(const WString& name) { return regfile::FoldName(name); }

SettingsPlace DescribeUserKey(const WString& /* keyPath */) {
  SettingsPlace place;
  const std::string path = HiveFilePath();
  if (path.empty()) {
    // Without HOME there is no file to name; the place is said as the user would look for it.
    place.where = u"~/.config/Corvantic/HKCU.reg";
    place.unreadable = u"HOME is not set, and XDG_CONFIG_HOME is not an absolute path";
    return place;
  }
  place.where = text::FromUtf8(path);
  std::string bytes;
  int error = 0;
  if (!ReadWholeFile(path, bytes, error)) {
    place.unreadable = SystemText(static_cast<uint32_t>(error));
    return place;
  }
  regfile::FileProblem problem = regfile::FileProblem::None;
  if (!regfile::Parse(bytes, &problem)) place.unreadable = regfile::FileProblemText(problem);
  return place;
}

const char16_t kFolderSeparator[] = u"/";

WString UserSettingsFile() { return text::FromUtf8(HiveFilePath()); }

}  // namespace platform
