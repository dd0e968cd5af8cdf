#include "platform/status_pipe.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "socket_path.h"
#include "unique_fd.h"
#include "wake_fd.h"

namespace platform {

namespace {

// A message of no bytes and the end of the connection both read as 0 bytes. With SO_PASSCRED
// every message comes with its sender's credentials, and the end of the connection with none:
// that tells the two apart, whatever follows them.
bool TellEmptyMessagesApart(int fd) {
  const int on = 1;
  return ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

enum class Peek {
  Message,  // a message waits; length holds its size, which may be 0
  Nothing,  // nothing yet
  End,      // the client has closed its end and nothing is left
};

// Looks at the next message without taking it.
Peek PeekNext(int fd, size_t& length) {
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
  msghdr header{};
  header.msg_control = control;
  header.msg_controllen = sizeof control;
  const ssize_t got = ::recvmsg(fd, &header, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
  if (got < 0) {
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Peek::Nothing : Peek::End;
  }
  if (got == 0 && header.msg_controllen == 0) return Peek::End;
  length = static_cast<size_t>(got);
  return Peek::Message;
}

// A listening SOCK_SEQPACKET socket for one client. It keeps message boundaries as a
// message-type pipe does; a message longer than one read is handed out in pieces, the way a
// pipe reports more data, so that the listener treats both platforms alike.
class SocketStatusPipe final : public StatusPipeServer {
 public:
  SocketStatusPipe(UniqueFd listening, std::string path, size_t largestMessage, const Wake* wake,
                   PeerCheck check)
      : m_listen(std::move(listening)),
        m_path(std::move(path)),
        m_largestMessage(largestMessage),
        m_wakeFd(WakeDescriptor(wake)),
        m_check(std::move(check)) {}

  // The socket's name goes with the listener; the connection closes by itself.
  ~SocketStatusPipe() override { CloseListener(); }

  ConnectStart StartConnect() override {
    UniqueFd fd;
    // A stranger is turned away, and the socket listens on for the next client.
    do {
      fd.reset(::accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (!fd) {
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? ConnectStart::Pending
                                                         : ConnectStart::Failed;
      }
    } while (!PeerAccepted(fd.get(), m_check, EndedPeer::Accepted));
    if (!TellEmptyMessagesApart(fd.get())) return ConnectStart::Failed;
    // A client that connected and went away again without a word has nothing to say: start
    // over with a fresh instance, as a pipe does. One that sent a message of no bytes is still
    // there.
    size_t length = 0;
    if (PeekNext(fd.get(), length) == Peek::End) return ConnectStart::Failed;
    Connected(std::move(fd));
    return ConnectStart::Connected;
  }

  bool WaitForClient(uint32_t milliseconds) override {
    if (m_connection) return true;
    if (!Poll(m_listen.get(), milliseconds)) return false;
    UniqueFd fd(::accept4(m_listen.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) return false;
    // A stranger is turned away; the listening socket stays for the converter.
    if (!PeerAccepted(fd.get(), m_check, EndedPeer::Accepted)) return false;
    if (!TellEmptyMessagesApart(fd.get())) return false;
    Connected(std::move(fd));
    return true;
  }

  ReadStart StartRead(uint8_t* buffer, uint32_t capacity, ReadPiece& piece) override {
    m_buffer = buffer;
    m_capacity = capacity;
    piece = ReadPiece{};
    switch (TryRead(piece)) {
      case Outcome::Data: return ReadStart::Data;
      case Outcome::Again: return ReadStart::Pending;
      case Outcome::Gone: break;
    }
    return ReadStart::Failed;
  }

  ReadWait WaitForRead(uint32_t milliseconds, ReadPiece& piece) override {
    if (!Poll(m_connection.get(), milliseconds)) return ReadWait::Timeout;
    piece = ReadPiece{};
    switch (TryRead(piece)) {
      case Outcome::Data: return ReadWait::Data;
      case Outcome::Again: return ReadWait::Timeout;
      case Outcome::Gone: break;
    }
    return ReadWait::Failed;
  }

 private:
  enum class Outcome { Data, Again, Gone };

  // True when the descriptor has something to read (or has hung up). The wake ends the wait
  // early, with false unless the descriptor is ready as well: a message that has arrived is
  // still taken.
  bool Poll(int fd, uint32_t milliseconds) const {
    pollfd pollers[2] = {{fd, POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
    const nfds_t count = m_wakeFd >= 0 ? 2 : 1;
    const int ready = ::poll(pollers, count, static_cast<int>(milliseconds));
    return ready > 0 && pollers[0].revents != 0;
  }

  void Connected(UniqueFd fd) {
    m_connection = std::move(fd);
    // One converter connection per run: nobody else can connect once it is made.
    CloseListener();
  }

  void CloseListener() {
    if (!m_listen) return;
    m_listen.reset();
    ::unlink(m_path.c_str());
  }

  Outcome TryRead(ReadPiece& piece) {
    if (m_rest.size() > m_restOffset) return HandOut(piece);
    size_t length = 0;
    switch (PeekNext(m_connection.get(), length)) {
      case Peek::Nothing: return Outcome::Again;
      case Peek::End: return Outcome::Gone;
      case Peek::Message: break;
    }
    if (length == 0) {
      // A message of no bytes: taken, and handed out as the empty piece it is.
      char drain;
      if (::recv(m_connection.get(), &drain, 1, MSG_DONTWAIT) < 0) return Again();
      piece.count = 0;
      piece.moreData = false;
      return Outcome::Data;
    }
    if (length > m_largestMessage) {
      // Too long to be shown: a short read of a sequenced packet takes the whole message
      // off the socket and discards what does not fit, so none of it is copied and no
      // buffer of its size is ever made. The listener still hears of it: the converter spoke.
      char discard;
      if (::recv(m_connection.get(), &discard, 1, MSG_DONTWAIT) < 0) return Again();
      piece.count = 0;
      piece.moreData = false;
      piece.dropped = true;
      return Outcome::Data;
    }
    m_rest.assign(length, 0);
    m_restOffset = 0;
    const ssize_t got = ::recv(m_connection.get(), m_rest.data(), m_rest.size(), MSG_DONTWAIT);
    if (got <= 0) {
      m_rest.clear();
      return got == 0 ? Outcome::Gone : Again();
    }
    m_rest.resize(static_cast<size_t>(got));
    return HandOut(piece);
  }

  // A receive that failed after its message was seen: only a signal or a message taken by
  // nobody else can cause it, so the read is tried again later; anything else is the end.
  static Outcome Again() {
    return (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) ? Outcome::Again
                                                                       : Outcome::Gone;
  }

  Outcome HandOut(ReadPiece& piece) {
    const size_t left = m_rest.size() - m_restOffset;
    const size_t count = std::min<size_t>(left, m_capacity);
    std::memcpy(m_buffer, m_rest.data() + m_restOffset, count);
    m_restOffset += count;
    piece.count = static_cast<uint32_t>(count);
    piece.moreData = m_restOffset < m_rest.size();
    if (!piece.moreData) {
      m_rest.clear();
      m_restOffset = 0;
    }
    return Outcome::Data;
  }

  UniqueFd m_listen;
  UniqueFd m_connection;
  std::string m_path;
  size_t m_largestMessage;
  int m_wakeFd;  // not owned; -1 without a wake
  PeerCheck m_check;
  uint8_t* m_buffer = nullptr;
  uint32_t m_capacity = 0;
  std::vector<uint8_t> m_rest;  // the message being handed out
  size_t m_restOffset = 0;
};

}  // namespace

std::unique_ptr<StatusPipeServer> CreateStatusPipe(const WString& path, size_t largestMessage,
                                                   Wake* wake, PeerCheck check,
                                                   SystemError& error) {
  sockaddr_un address;
  std::string utf8;
  if (!MakeSocketAddress(path, address, utf8)) {
    // The path has no room in a socket's address, or is empty, which names no file either.
    error.code = path.empty() ? ENOENT : ENAMETOOLONG;
    return nullptr;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) {
    error.code = static_cast<uint32_t>(errno);
    return nullptr;
  }
  // bind fails when the name is taken: the instance is never made under a name that another
  // process already holds.
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    error.code = static_cast<uint32_t>(errno);
    return nullptr;
  }
  if (::listen(fd.get(), 1) != 0) {
    error.code = static_cast<uint32_t>(errno);
    ::unlink(utf8.c_str());
    return nullptr;
  }
  return std::make_unique<SocketStatusPipe>(std::move(fd), utf8, largestMessage, wake,
                                            std::move(check));
}

}  // namespace platform
