// The native start of a converter where the kernel refuses part of what the start uses, and
// where the child fails before the helper has let it go on. Each case runs in a process of its
// own (a death test), since the system call filter it installs stays for the rest of the process
// that installs it.

#ifndef _WIN32

#include <errno.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "platform/system_text.h"

namespace {

// What a call filter does with one system call.
struct CallRule {
  long call;
  uint32_t action;  // SECCOMP_RET_ERRNO | errno, SECCOMP_RET_USER_NOTIF, ...
};

// Installs a filter for this thread and the processes it starts that applies the rules and lets
// every other call through. Gives the listener of a filter with SECCOMP_RET_USER_NOTIF rules,
// -1 without them, -2 when the filter cannot be installed.
int InstallCallFilter(const std::vector<CallRule>& rules, bool listen) {
  std::vector<sock_filter> program;
  program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
  for (const CallRule& rule : rules) {
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(rule.call), 0, 1));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, rule.action));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -2;
  const long installed = ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                   listen ? SECCOMP_FILTER_FLAG_NEW_LISTENER : 0, &filter);
  if (installed < 0) return -2;
  return listen ? static_cast<int>(installed) : -1;
}

// Ends the death test's process: 0 when every check held, else the number of the first that
// failed, with its story on standard error.
[[noreturn]] void EndWith(int failedCheck, const char* story) {
  if (failedCheck != 0) std::fprintf(stderr, "check %d failed: %s\n", failedCheck, story);
  std::fflush(stderr);
  ::_exit(failedCheck);
}

// A run of a converter from its start to its code, and a forced end of another one: the two
// things the helper does with a converter, with one pidfd call answering error.
[[noreturn]] void RunConvertersWithCallRefused(long call, int error) {
  if (InstallCallFilter({{call, SECCOMP_RET_ERRNO | static_cast<uint32_t>(error)}}, false) == -2) {
    EndWith(1, std::strerror(errno));
  }
  // The filter holds: the call itself now fails as a refusing kernel has it fail (without it,
  // a signal through no pidfd at all would fail with EBADF).
  const long refused = call == SYS_pidfd_open ? ::syscall(SYS_pidfd_open, ::getpid(), 0)
                                              : ::syscall(call, -1, 0, nullptr, 0);
  if (refused != -1 || errno != error) EndWith(2, "the call is not refused");
  platform::SystemError failure;
  auto converter = platform::StartProcess(u"/bin/sh -c \"exit 7\"", u"/", failure);
  if (!converter) EndWith(3, text::ToUtf8(platform::SystemText(failure)).c_str());
  if (converter->Wait(60000, nullptr) != platform::ProcessWait::Ended) EndWith(4, "no end seen");
  int32_t code = -1;
  if (!converter->ExitCode(code, failure) || code != 7) EndWith(5, "not the converter's code");

  auto stubborn = platform::StartProcess(u"/bin/sh -c \"sleep 60; exit 3\"", u"/", failure);
  if (!stubborn) EndWith(6, text::ToUtf8(platform::SystemText(failure)).c_str());
  if (stubborn->Wait(200, nullptr) != platform::ProcessWait::Timeout) EndWith(7, "no timeout");
  if (!stubborn->Terminate()) EndWith(8, "the termination did not start");
  stubborn->WaitForever();
  if (!stubborn->ExitCode(code, failure) || code != platform::kTerminatedExitCode) {
    EndWith(9, "not the termination's code");
  }
  EndWith(0, "");
}

// Kernels before 5.3 have no pidfd_open (ENOSYS); container profiles written before it existed
// refuse it (EPERM). The converter runs and is ended all the same.
TEST(ProcessStart, ConverterRunsAndEndsWherePidfdOpenIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int error : {ENOSYS, EPERM}) {
    EXPECT_EXIT(RunConvertersWithCallRefused(SYS_pidfd_open, error), ::testing::ExitedWithCode(0),
                "")
        << std::strerror(error);
  }
}

// A sandbox may allow pidfd_open and still refuse the call that signals through the pidfd: the
// termination then goes by the process's number, and still ends the converter.
TEST(ProcessStart, ConverterIsEndedWherePidfdSendSignalIsRefused) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int error : {ENOSYS, EPERM}) {
    EXPECT_EXIT(RunConvertersWithCallRefused(SYS_pidfd_send_signal, error),
                ::testing::ExitedWithCode(0), "")
        << std::strerror(error);
  }
}

// The child fails at its first step (setpgid is refused), and the helper goes on with the go
// only once the child has ended: the go then meets a closed channel. A host program that leaves
// SIGPIPE at its default must live on, and the start must give the child's own reason.
[[noreturn]] void StartChildThatFailsBeforeTheGo() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  if (::sigaction(SIGPIPE, &defaults, nullptr) != 0) EndWith(1, std::strerror(errno));
  const int listener = InstallCallFilter(
      {{SYS_setpgid, SECCOMP_RET_ERRNO | EACCES}, {SYS_pidfd_open, SECCOMP_RET_USER_NOTIF}}, true);
  if (listener < 0) EndWith(2, std::strerror(errno));
  // The helper's pidfd_open waits here until the child it names has ended, then goes on.
  std::thread holdUntilTheChildHasEnded([listener] {
    seccomp_notif request;
    std::memset(&request, 0, sizeof request);
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) return;
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    ::waitid(P_PID, static_cast<id_t>(request.data.args[0]), &info, WEXITED | WNOWAIT);
    seccomp_notif_resp response;
    std::memset(&response, 0, sizeof response);
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
  });
  platform::SystemError failure;
  auto converter = platform::StartProcess(u"/bin/sh -c \"exit 0\"", u"/", failure);
  holdUntilTheChildHasEnded.join();
  ::close(listener);
  if (converter) EndWith(3, "the converter was started");
  if (failure.code != static_cast<uint32_t>(EACCES)) {
    EndWith(4, text::ToUtf8(platform::SystemText(failure)).c_str());
  }
  EndWith(0, "");
}

TEST(ProcessStart, ChildThatFailsBeforeTheGoGivesItsOwnReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartChildThatFailsBeforeTheGo(), ::testing::ExitedWithCode(0), "");
}

}  // namespace

#endif  // _WIN32
