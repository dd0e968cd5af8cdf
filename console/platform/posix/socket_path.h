#pragma once

// The address of a Unix-domain socket for a pipe path.

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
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

// What becomes of a peer of the user whose process has already ended when it is asked about.
enum class EndedPeer {
  // A client that connected to a listener of the helper: it may have written its last message
  // and ended, and been reaped, before the helper came to ask who it was; its process group can
  // no longer be asked. Only the user reaches the run's private folder, and an ended process
  // writes nothing more, so its messages are taken.
  Accepted,
  // A listener that the helper connects to: one that has ended serves nothing of the
  // converter's, and whoever holds its socket now cannot be asked about.
  Refused,
};

// Whether the process at the other end of a connected socket may speak: one of the same user
// that the check accepts. The credentials are the peer's when it connected, or when it started
// to listen, so a process that has since handed the socket on is still the one asked about.
inline bool PeerAccepted(int fd, const PeerCheck& check, EndedPeer ended) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) {
    return false;
  }
  if (peer.uid != ::geteuid()) return false;
  if (!check) return true;
  if (peer.pid <= 0) return false;
  if (check(static_cast<uint32_t>(peer.pid))) return true;
  // Asked after the check, so that a peer that ended while it was checked counts as ended.
  return ended == EndedPeer::Accepted && ::kill(peer.pid, 0) != 0 && errno == ESRCH;
}

}  // namespace platform
