#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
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

std::atomic<int> g_failCountdown{0};

// True when a test has asked for this start to fail.
bool FailThisStart() {
  int countdown = g_failCountdown.load();
  while (countdown > 0 && !g_failCountdown.compare_exchange_weak(countdown, countdown - 1)) {
  }
  return countdown == 1;
}

}  // namespace

std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument, SystemError& error) {
  // EAGAIN is what pthread_create gives when the system has no resources for another thread.
  if (FailThisStart()) {
    error.code = EAGAIN;
    return nullptr;
  }
  auto* start = new Start{routine, argument};
  pthread_t thread;
  const int created = pthread_create(&thread, nullptr, Trampoline, start);
  if (created != 0) {
    delete start;
    error.code = static_cast<uint32_t>(created);
    return nullptr;
  }
  return std::make_unique<PosixThread>(thread);
}

std::unique_ptr<Thread> StartThread(ThreadRoutine routine, void* argument) {
  SystemError ignored;
  return StartThread(routine, argument, ignored);
}

void FailThreadStartForTesting(int count) { g_failCountdown.store(count); }

void SleepMilliseconds(unsigned milliseconds) {
  timespec request{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>(milliseconds % 1000) * 1000000L};
  while (nanosleep(&request, &request) != 0 && errno == EINTR) {
  }
}

}  // namespace platform
