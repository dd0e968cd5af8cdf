// The native backend: Unix-domain sockets stand in for the named pipes, SOCK_SEQPACKET where
// the pipe keeps message boundaries and SOCK_STREAM where it does not.

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/os.h"

extern char** environ;

namespace converter {
namespace os {

namespace {

// Owns one file descriptor.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : m_fd(fd) {}
  ~UniqueFd() { Reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  void Reset(int fd = -1) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = fd;
  }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd;
};

bool MakeAddress(const std::string& path, sockaddr_un& address, std::string& failure) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) {
    failure = "the path does not fit in a socket address";
    return false;
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

std::string ErrorText(int error) { return std::strerror(error); }

bool WriteAll(int fd, const char* data, size_t count) {
  while (count > 0) {
    const ssize_t written = ::write(fd, data, count);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += written;
    count -= static_cast<size_t>(written);
  }
  return true;
}

class SocketStatusClient final : public StatusClient {
 public:
  explicit SocketStatusClient(int fd) : m_fd(fd) {}

  StatusWrite Write(const uint8_t* bytes, size_t count, std::string& failure) override {
    for (bool raised = false;;) {
      const ssize_t sent = ::send(m_fd.Get(), bytes, count, MSG_NOSIGNAL);
      if (sent >= 0) return StatusWrite::Written;
      if (errno == EINTR) continue;
      // A message larger than the send buffer does not go at all. Raising the buffer is what a
      // pipe's writer never has to do; it keeps the native build able to send the big
      // messages that a pipe takes.
      if (errno == EMSGSIZE && !raised) {
        RaiseSendBuffer(count);
        raised = true;
        continue;
      }
      if (errno == EMSGSIZE) {
        failure = "the socket takes at most " + std::to_string(LargestMessage()) + " bytes at once";
        return StatusWrite::TooLarge;
      }
      if (errno == ENOBUFS || errno == ENOMEM) {
        failure = "the system has no buffer that large: " + ErrorText(errno);
        return StatusWrite::TooLarge;
      }
      return StatusWrite::Failed;
    }
  }

 private:
  void RaiseSendBuffer(size_t count) {
    // The kernel doubles what it is given and refuses a message that is not below the result
    // by a small margin; asking for the message's size plus a page covers both.
    const size_t wanted = count + 4096;
    const int value = wanted > INT_MAX ? INT_MAX : static_cast<int>(wanted);
    // Past the system's limit only a privileged process may go; an unprivileged one gets as
    // far as the limit.
    if (::setsockopt(m_fd.Get(), SOL_SOCKET, SO_SNDBUFFORCE, &value, sizeof value) != 0) {
      ::setsockopt(m_fd.Get(), SOL_SOCKET, SO_SNDBUF, &value, sizeof value);
    }
  }

  size_t LargestMessage() const {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(m_fd.Get(), SOL_SOCKET, SO_SNDBUF, &size, &length) != 0) return 0;
    // The kernel keeps a little of the buffer for its own accounting of each message.
    return size > 32 ? static_cast<size_t>(size) - 32 : 0;
  }

  UniqueFd m_fd;
};

class SocketCommandServer final : public CommandServer {
 public:
  SocketCommandServer(int listenFd, std::string path, bool byteType)
      : m_listen(listenFd), m_path(std::move(path)), m_byteType(byteType) {}

  ~SocketCommandServer() override { RemoveName(); }

  bool Accept() override {
    for (;;) {
      const int fd = ::accept4(m_listen.Get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        m_connection.Reset(fd);
        return true;
      }
      if (errno != EINTR) return false;
    }
  }

  CommandRead Read(std::vector<uint8_t>& message) override {
    if (m_byteType) {
      uint8_t buffer[4096];
      const ssize_t got = Receive(buffer, sizeof buffer, 0);
      if (got <= 0) return CommandRead::Gone;
      message.assign(buffer, buffer + got);
      return CommandRead::Message;
    }
    // The length of the next message first, so that it is taken whole whatever its size. An
    // empty message cannot be told from the end of the connection; the helper never sends one.
    const ssize_t length = Receive(nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (length <= 0) return CommandRead::Gone;
    message.assign(static_cast<size_t>(length), 0);
    const ssize_t got = Receive(message.data(), message.size(), 0);
    if (got <= 0) return CommandRead::Gone;
    message.resize(static_cast<size_t>(got));
    return CommandRead::Message;
  }

  void Disconnect() override { m_connection.Reset(); }

  void RemoveName() override {
    if (!m_removed.exchange(true)) ::unlink(m_path.c_str());
  }

 private:
  ssize_t Receive(void* buffer, size_t capacity, int flags) {
    for (;;) {
      const ssize_t got = ::recv(m_connection.Get(), buffer, capacity, flags);
      if (got >= 0 || errno != EINTR) return got;
    }
  }

  UniqueFd m_listen;
  UniqueFd m_connection;
  std::string m_path;
  bool m_byteType;
  std::atomic<bool> m_removed{false};
};

}  // namespace

const char kPathSeparator = '/';

std::string OwnDirectory() {
  char path[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return std::string();
  std::string self(path, static_cast<size_t>(length));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash + 1);
}

std::string CurrentDirectory() {
  char path[PATH_MAX];
  return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string();
}

int64_t WallClockNanoseconds() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

bool GetEnvironment(const char* name, std::string& value) {
  const char* found = std::getenv(name);
  if (found == nullptr) return false;
  value = found;
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return false;
  struct stat info {};
  if (::fstat(fd.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  bytes.clear();
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) return true;
    bytes.append(buffer, static_cast<size_t>(got));
  }
}

bool ReplaceFileContents(const std::string& path, const std::string& contents) {
  // Written beside the file under another name and then renamed over it: rename is atomic.
  const std::string temporary = path + ".tmp" + std::to_string(::getpid());
  UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.Valid()) return false;
  const bool written = WriteAll(fd.Get(), contents.data(), contents.size());
  fd.Reset();
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

namespace {

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : m_fd(fd) {}
  void Append(const std::string& bytes) override {
    WriteAll(m_fd.Get(), bytes.data(), bytes.size());
  }

 private:
  UniqueFd m_fd;
};

}  // namespace

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixAppendFile>(fd);
}

void WriteErrorLine(const std::string& line) {
  const std::string whole = line + "\n";
  WriteAll(STDERR_FILENO, whole.data(), whole.size());
}

void WriteOutputLine(const std::string& line) {
  const std::string whole = line + "\n";
  WriteAll(STDOUT_FILENO, whole.data(), whole.size());
}

int64_t ReadStandardInput(std::string& failure) {
  int64_t total = 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return total;
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = ErrorText(errno);
      return -1;
    }
    total += n;
  }
}

uint64_t ProcessId() { return static_cast<uint64_t>(::getpid()); }

void IgnoreConsoleControl() {
  // The helper starts the converter in a process group of its own, so the terminal's keys do
  // not reach it there; this covers a converter started by hand, as on Windows.
  std::signal(SIGINT, SIG_IGN);
  std::signal(SIGQUIT, SIG_IGN);
  // Writes to a helper that has gone fail instead of ending the converter.
  std::signal(SIGPIPE, SIG_IGN);
}

bool StartCopy(const std::vector<std::string>& arguments, CopyEnd end, std::string& failure) {
  std::vector<std::string> words = {"Tavrenwick"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // One that runs on is never waited for: once this process has gone, it is someone else's to
  // reap.
  pid_t pid = 0;
  const int error = ::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ);
  if (error != 0) {
    failure = ErrorText(error);
    return false;
  }
  if (end == CopyEnd::Waited) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return true;
}

void ExitNow(int32_t code) { ::_exit(code); }

void Crash() {
  // No core file: a test that crashes the converter on purpose should leave nothing behind.
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  std::signal(SIGSEGV, SIG_DFL);
  ::raise(SIGSEGV);
  std::abort();
}

StatusConnect ConnectStatus(const std::string& path, std::unique_ptr<StatusClient>& client,
                            std::string& failure) {
  sockaddr_un address;
  if (!MakeAddress(path, address, failure)) return StatusConnect::Failed;
  // Non-blocking, so that a listener whose queue is full answers at once instead of holding the
  // converter in connect.
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    failure = ErrorText(errno);
    return StatusConnect::Failed;
  }
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    failure = ErrorText(error);
    if (error == ENOENT || error == ECONNREFUSED) return StatusConnect::Absent;
    if (error == EAGAIN || error == EWOULDBLOCK) return StatusConnect::Busy;
    return StatusConnect::Failed;
  }
  // Writes block from now on, as a pipe's do when the reader falls behind.
  const int flags = ::fcntl(fd.Get(), F_GETFL);
  ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK);
  client = std::make_unique<SocketStatusClient>(fd.Release());
  return StatusConnect::Connected;
}

void WaitForStatusInstance(const std::string& /*path*/, uint32_t milliseconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

std::unique_ptr<CommandServer> CreateCommandServer(const std::string& path, bool byteType,
                                                   std::string& failure) {
  sockaddr_un address;
  if (!MakeAddress(path, address, failure)) return nullptr;
  UniqueFd fd(::socket(AF_UNIX, (byteType ? SOCK_STREAM : SOCK_SEQPACKET) | SOCK_CLOEXEC, 0));
  if (!fd.Valid()) {
    failure = ErrorText(errno);
    return nullptr;
  }
  if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    failure = ErrorText(errno);
    return nullptr;
  }
  // One instance: one client at a time, as the pipe is made.
  if (::listen(fd.Get(), 1) != 0) {
    failure = ErrorText(errno);
    ::unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<SocketCommandServer>(fd.Release(), path, byteType);
}

}  // namespace os
}  // namespace converter
