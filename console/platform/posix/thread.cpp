#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

namespace platform {

namespace {

struct Start {
  ThreadRoutine routine;
  void* argument;
};

void* Trampoline(void* raw) {
  Start start = *static_cast<Start*>(raw);
  delete static_cast<Start*>(raw);
  start.routine(start.argument);
  return nullptr;
}

class PosixThread final : public Thread {
 public:
  explicit PosixThread(pthread_t thread) : m_thread(thread) {}
  ~PosixThread() override {
    if (!m_joined) pthread_detach(m_thread);
  }
  void Join() override {
    if (m_joined) return;
    pthread_join(m_thread, nullptr);
    m_joined = true;
  }

 private:
  pthread_t m_thread;
  bool m_joined = false;
};

}  // namespace

std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument) {
  auto* start = new Start{routine, argument};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, Trampoline, start) != 0) {
    delete start;
    return nullptr;
  }
  return std::make_unique<PosixThread>(thread);
}

void SleepMilliseconds(unsigned milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
