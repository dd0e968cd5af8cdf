/*
 * Runs a routine on a new POSIX thread, passing routine and argument through a heap record, and
 * sleeps the calling thread.
 */
#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "platform/common/thread_start.h"

namespace platform {

namespace {

void* Trampoline(void* start) {
  common::RunThreadStart(start);
  return nullptr;
}

class PosixThread final : public Thread {
 public:
  explicit PosixThread(pthread_t thread) : m_thread(thread) {}
  ~PosixThread() override {
    // An unjoined thread runs on; detaching lets the system reclaim it when it ends.
    if (!m_joined) pthread_detach(m_thread);
  }
  void Join() override {
    if (m_joined) return;
    pthread_join(m_thread, nullptr);
    m_joined = true;
  }

 private:
  pthread_t m_thread;
  // Once joined, the id must not be joined or detached again.
  bool m_joined = false;
};

}  // namespace

std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument, SystemError& error) {
  // EAGAIN is what pthread_create gives when the system has no resources for another thread.
  if (common::TestFailsThisThreadStart()) {
    error.code = EAGAIN;
    return nullptr;
  }
  auto* start = new common::ThreadStart{routine, argument};
  pthread_t thread;
  const int created = pthread_create(&thread, nullptr, Trampoline, start);
  if (created != 0) {
    // No thread was created to take the record, so it is freed here.
    delete start;
    error.code = static_cast<uint32_t>(created);
    return nullptr;
  }
  return std::make_unique<PosixThread>(thread);
}

void SleepMilliseconds(unsigned milliseconds) {
  // 2500 becomes 2 s and 500000000 ns.
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  // A signal leaves the unslept time in request, so the retry sleeps only the remainder.
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
