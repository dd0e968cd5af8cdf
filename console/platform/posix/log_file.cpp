#include "platform/log_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/common/harmless_text.h"
#include "unique_fd.h"

namespace platform {

namespace {

class PosixLogFile final : public LogFile {
 public:
  explicit PosixLogFile(UniqueFd fd) : m_fd(std::move(fd)) {}

  bool Append(const std::string& utf8Lines, SystemError& error) override {
    const std::string bytes = common::HarmlessLines(utf8Lines);
    // O_APPEND puts each write at the end as one step, so another run's lines land before or
    // after these, never inside them. A write cut short by the disk goes on where it stopped.
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(m_fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        error.code = static_cast<uint32_t>(errno);
        // A line cut short would run into whatever the next writer appends: one try to end it,
        // and the file is given up either way. Never truncated, since another run may be
        // appending too.
        if (done > 0 && bytes[done - 1] != '\n') {
          const ssize_t ended = ::write(m_fd.get(), "\n", 1);
          static_cast<void>(ended);
        }
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  UniqueFd m_fd;
};

}  // namespace

std::unique_ptr<LogFile> OpenLogFile(const WString& path, SystemError& error) {
  const std::string native = text::ToUtf8(path);
  // Non-blocking only while it opens: a FIFO without a reader would otherwise hold the run up
  // before it starts.
  UniqueFd fd(::open(native.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK,
                     0600));
  if (!fd) {
    error.code = static_cast<uint32_t>(errno);
    return nullptr;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error.code = static_cast<uint32_t>(errno);
    return nullptr;
  }
  return std::make_unique<PosixLogFile>(std::move(fd));
}

bool IsAbsolutePath(const WString& path) { return !path.empty() && path[0] == u'/'; }

}  // namespace platform
