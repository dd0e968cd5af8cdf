#pragma once

// The address of a Unix-domain socket for a pipe path.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "base/text.h"
#include "platform/peer_check.h"

namespace platform {

// False when the path does not fit in a socket address.
inline bool MakeSocketAddress(const WString& path, sockaddr_un& address, std::string& utf8) {
  utf8 = text::ToUtf8(path);
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (utf8.empty() || utf8.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, utf8.data(), utf8.size());
  return true;
}

// Whether the process at the other end of a connected socket may speak: one of the same user
// that the check accepts. The credentials are the peer's when it connected, or when it started
// to listen, so a process that has since handed the socket on is still the one asked about.
inline bool PeerAccepted(int fd, const PeerCheck& check) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  if (peer.uid != ::geteuid()) return false;
  return !check || (peer.pid > 0 && check(static_cast<uint32_t>(peer.pid)));
}

}  // namespace platform
