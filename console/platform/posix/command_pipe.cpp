#include "platform/command_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <utility>

#include "socket_path.h"
#include "unique_fd.h"

namespace platform {

namespace {

class SocketCommandPipe final : public CommandPipeClient {
 public:
  explicit SocketCommandPipe(UniqueFd fd) : m_fd(std::move(fd)) {}

  bool SetMessageReadMode() override {
    // Only a SOCK_SEQPACKET socket keeps message boundaries; a stream is a byte-type pipe.
    int type = 0;
    socklen_t size = sizeof type;
    return ::getsockopt(m_fd.get(), SOL_SOCKET, SO_TYPE, &type, &size) == 0 &&
           type == SOCK_SEQPACKET;
  }

  bool WriteMessage(const uint8_t* bytes, uint32_t count, uint32_t timeoutMilliseconds) override {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
      const ssize_t sent = ::send(m_fd.get(), bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent == static_cast<ssize_t>(count)) return true;
      if (sent >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return false;
      pollfd poller{m_fd.get(), POLLOUT, 0};
      ::poll(&poller, 1, static_cast<int>(left.count()));
    }
  }

 private:
  UniqueFd m_fd;
};

PipeOpen Connect(const sockaddr_un& address, int type, UniqueFd& connected) {
  UniqueFd fd(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return PipeOpen::Failed;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
    connected = std::move(fd);
    return PipeOpen::Opened;
  }
  const int error = errno;
  // The refused socket goes before another one is tried.
  fd.reset();
  // No socket file yet, or one whose server is not listening (yet): the pipe does not exist.
  if (error == ENOENT || error == ECONNREFUSED) return PipeOpen::NotFound;
  // A listener whose queue is full: every connection it may hold waits for it already.
  if (error == EAGAIN) return PipeOpen::Busy;
  // The converter made a stream socket: it opens as the byte-type pipe it is, and the switch
  // to message read mode refuses it.
  if (error == EPROTOTYPE && type == SOCK_SEQPACKET)
    return Connect(address, SOCK_STREAM, connected);
  return PipeOpen::Failed;
}

}  // namespace

PipeOpen OpenCommandPipe(const WString& path, const PeerCheck& check,
                         std::unique_ptr<CommandPipeClient>& pipe) {
  sockaddr_un address;
  std::string utf8;
  if (!MakeSocketAddress(path, address, utf8)) return PipeOpen::Failed;
  UniqueFd fd;
  const PipeOpen result = Connect(address, SOCK_SEQPACKET, fd);
  if (result != PipeOpen::Opened) return result;
  // Only a socket that a process of the converter's listens on is its pipe; any other is let
  // go, and the real one may still come.
  if (!PeerAccepted(fd.get(), check, EndedPeer::Refused)) return PipeOpen::Stranger;
  pipe = std::make_unique<SocketCommandPipe>(std::move(fd));
  return result;
}

}  // namespace platform
