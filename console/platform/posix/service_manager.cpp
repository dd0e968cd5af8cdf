#include "platform/service_manager.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include "unique_fd.h"

namespace platform {

const char kNotifySocketVariable[] = "NOTIFY_SOCKET";

namespace {

// A decimal number that fills the whole text; false for anything else.
bool ParseNumber(const std::string& text, unsigned long long& value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

class SocketNotifier final : public ServiceNotifier {
 public:
  SocketNotifier(UniqueFd fd, const sockaddr_un& address, socklen_t length)
      : m_fd(std::move(fd)), m_address(address), m_length(length) {}

  void Send(const std::string& utf8Message) override {
    // Never waits, never raises SIGPIPE; whatever the socket says, the run goes on.
    for (;;) {
      const ssize_t sent =
          ::sendto(m_fd.get(), utf8Message.data(), utf8Message.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&m_address), m_length);
      if (sent >= 0 || errno != EINTR) return;
    }
  }

 private:
  UniqueFd m_fd;
  sockaddr_un m_address;
  socklen_t m_length;
};

}  // namespace

bool StandardOutputIsJournal() {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  const std::string value(stream);
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return false;
  unsigned long long device = 0;
  unsigned long long inode = 0;
  if (!ParseNumber(value.substr(0, colon), device) ||
      !ParseNumber(value.substr(colon + 1), inode)) {
    return false;
  }
  struct stat info {};
  if (::fstat(STDOUT_FILENO, &info) != 0) return false;
  return static_cast<unsigned long long>(info.st_dev) == device &&
         static_cast<unsigned long long>(info.st_ino) == inode;
}

std::unique_ptr<ServiceNotifier> OpenServiceNotifier() {
  const char* variable = std::getenv(kNotifySocketVariable);
  if (variable == nullptr) return nullptr;
  const std::string name(variable);
  // A path, or an abstract name; other forms (a virtual machine's socket) are not for a helper.
  if (name.size() < 2 || (name[0] != '/' && name[0] != '@')) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs its NUL inside the address; an abstract name is as long as it is.
  const size_t room = sizeof address.sun_path - (name[0] == '/' ? 1 : 0);
  if (name.size() > room) return nullptr;
  std::memcpy(address.sun_path, name.data(), name.size());
  if (name[0] == '@') address.sun_path[0] = '\0';
  const auto length =
      static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/'));
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return nullptr;
  return std::make_unique<SocketNotifier>(std::move(fd), address, length);
}

}  // namespace platform
