#include "platform/wake.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "unique_fd.h"
#include "wake_fd.h"

namespace platform {

namespace {

// An eventfd: a write makes it readable, and it stays readable until it is read. write is
// async-signal-safe, so a signal handler may raise it.
class EventFdWake final : public Wake {
 public:
  explicit EventFdWake(UniqueFd fd) : m_fd(std::move(fd)) {}

  void Raise() override {
    const uint64_t one = 1;
    // The only other failure is a full count, which leaves the descriptor readable anyway.
    while (::write(m_fd.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

  void Clear() override {
    uint64_t count = 0;
    // Non-blocking: an unraised wake reads nothing and is left as it is.
    while (::read(m_fd.get(), &count, sizeof count) < 0 && errno == EINTR) {
    }
  }

  int Fd() const { return m_fd.get(); }

 private:
  UniqueFd m_fd;
};

}  // namespace

std::unique_ptr<Wake> CreateWake() {
  UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!fd) return nullptr;
  return std::make_unique<EventFdWake>(std::move(fd));
}

int WakeDescriptor(const Wake* wake) {
  return wake ? static_cast<const EventFdWake*>(wake)->Fd() : -1;
}

}  // namespace platform
