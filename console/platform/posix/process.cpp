#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/command_line.h"
#include "platform/service_manager.h"
#include "unique_fd.h"
#include "wake_fd.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace platform {

const char16_t kExecutableSuffix[] = u"";
const int32_t kTerminatedExitCode = 128 + SIGKILL;
const int32_t kTimedOutExitCode = 124;

int32_t ExitCodeAsReceived(int32_t code) { return code & 0xFF; }

WString ExitCodeText(int32_t code) { return text::FromInt(ExitCodeAsReceived(code)); }

namespace {

// How often a long wait looks whether job control has halted the process: a pidfd reports
// only the end of a process, never a stop.
constexpr int kStopCheckMilliseconds = 250;

using Clock = std::chrono::steady_clock;

// The folder of the helper's own program; 0, or the errno value of why it cannot be told.
int OwnDirectory(std::string& directory) {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path);
  if (n < 0) return errno;
  // A path that fills the whole buffer may have been cut short.
  if (static_cast<size_t>(n) >= sizeof path) return ENAMETOOLONG;
  const std::string self(path, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  if (slash == std::string::npos) return ENOENT;
  directory = self.substr(0, slash);
  return 0;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The files that the program named by the command line may be, in the order they are tried.
// A name with a folder is taken relative to the helper's own working directory, as the system
// does for a command line, even though the converter starts in its home directory. A bare name
// is looked for beside the helper, where the system looks first, and then along PATH; never in
// the working directory. They are worked out here, since the child between fork and exec may
// not allocate. Gives 0, or the errno value of why they cannot be told: a folder that cannot be
// read must not let a name be taken from another one, such as the converter's home, where the
// child would otherwise resolve it.
int ProgramCandidates(const std::string& name, std::vector<std::string>& candidates) {
  if (name.empty()) return ENOENT;
  if (name.find('/') != std::string::npos) {
    if (name[0] == '/') {
      candidates = {name};
      return 0;
    }
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return errno;
    candidates = {std::string(cwd) + "/" + name};
    return 0;
  }
  std::string ownDirectory;
  if (const int error = OwnDirectory(ownDirectory)) return error;
  const std::string beside = ownDirectory + "/" + name;
  if (IsExecutableFile(beside)) {
    candidates = {beside};
    return 0;
  }
  const char* path = std::getenv("PATH");
  const std::string folders = (path != nullptr) ? path : "/bin:/usr/bin";
  size_t start = 0;
  for (;;) {
    const size_t colon = folders.find(':', start);
    const std::string folder =
        folders.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    // An empty element would mean the working directory, which is never searched.
    if (!folder.empty()) candidates.push_back(folder + "/" + name);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return candidates.empty() ? ENOENT : 0;
}

// The kernel's first realtime signal, the same on every Linux architecture.
constexpr int kFirstRealtimeSignal = 32;

bool IsJobControlStop(int signal) {
  return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

// How often a wait looks whether the process has ended, where no pidfd tells it at once.
constexpr int kEndCheckMilliseconds = 10;

// Sends the signal to the child through its pidfd where there is one, else by its number. The
// child is not reaped before its end has been seen, so until then its number names it alone.
// A sandbox that allows pidfd_open may still refuse the call that signals through it.
bool SignalChild(int pidfd, pid_t pid, int signal) {
  if (pidfd >= 0) {
    if (::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return true;
    if (errno != ENOSYS && errno != EPERM) return false;
  }
  return ::kill(pid, signal) == 0;
}

class PosixProcess final : public ConverterProcess {
 public:
  // pidfd may be empty: the kernel is older than the call, or a sandbox refuses it.
  PosixProcess(pid_t pid, UniqueFd pidfd) : m_pid(pid), m_pidfd(std::move(pidfd)) {}

  ProcessWait Wait(uint32_t milliseconds, const Wake* wake) override {
    if (m_reaped) return ProcessWait::Ended;
    const int wakeFd = WakeDescriptor(wake);
    const auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
    const int sliceLimit = m_pidfd ? kStopCheckMilliseconds : kEndCheckMilliseconds;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      const int slice =
          static_cast<int>(std::max<long long>(0, std::min<long long>(left, sliceLimit)));
      pollfd pollers[2];
      nfds_t count = 0;
      int processIndex = -1;
      int wakeIndex = -1;
      if (m_pidfd) {
        pollers[count] = {m_pidfd.get(), POLLIN, 0};
        processIndex = static_cast<int>(count++);
      }
      if (wakeFd >= 0) {
        pollers[count] = {wakeFd, POLLIN, 0};
        wakeIndex = static_cast<int>(count++);
      }
      const int ready = ::poll(pollers, count, slice);
      // A poll that fails for any reason but a signal cannot tell whether the process still
      // runs; the wait for its end settles it, and a failure there is reported by ExitCode.
      if (ready < 0 && errno != EINTR) {
        Reap();
        return ProcessWait::Ended;
      }
      const bool ended =
          processIndex >= 0 ? ready > 0 && pollers[processIndex].revents != 0 : HasEnded();
      if (ended) {
        Reap();
        return ProcessWait::Ended;
      }
      if (ready > 0 && wakeIndex >= 0 && pollers[wakeIndex].revents != 0) {
        return ProcessWait::Woken;
      }
      if (HaltedByJobControl()) return ProcessWait::Stopped;
      if (left <= 0) return ProcessWait::Timeout;
    }
  }

  void WaitForever() override {
    // Only after a termination, which ends a halted process as well.
    while (!m_reaped) Wait(1000, nullptr);
  }

  bool Terminate() override {
    if (m_reaped) return true;
    const bool ended = SignalChild(m_pidfd.get(), m_pid, SIGKILL);
    // What the converter started goes with it: a converter installed behind a shell script
    // that does not exec it, or one that runs programs of its own, would otherwise work on
    // after the helper has reported its end. They are in the converter's process group, whose
    // number is the converter's own; the converter is not reaped yet, so no other group can
    // have that number. A group that has no one left is nothing to end.
    if (::kill(-m_pid, SIGKILL) != 0 && errno != ESRCH) return false;
    return ended;
  }

  bool ExitCode(int32_t& code, SystemError& error) override {
    if (!m_reaped || m_waitError != 0) {
      error.code = static_cast<uint32_t>(m_reaped ? m_waitError : ECHILD);
      return false;
    }
    if (WIFEXITED(m_status)) {
      code = WEXITSTATUS(m_status);
      return true;
    }
    if (WIFSIGNALED(m_status)) {
      code = 128 + WTERMSIG(m_status);
      return true;
    }
    error.code = ECHILD;
    return false;
  }

  void LetOutliveHelper() override {
    // Nothing ends the helper natively behind its back before it has seen its converter end:
    // SIGHUP and SIGTERM are stops like Ctrl+C. The binding to the helper stays.
  }

  bool IsOwnProcess(uint32_t processId) const override {
    const auto pid = static_cast<pid_t>(processId);
    if (pid <= 0) return false;
    // The converter leads a process group of its own, whose id is its own: its number stays
    // its own until it is reaped, and the group's while any of its processes lives.
    return pid == m_pid || ::getpgid(pid) == m_pid;
  }

 private:
  // Whether the process has ended, looked at without reaping it. A process that cannot be
  // looked at (an ignored SIGCHLD may have let the system reap it) counts as ended, and the
  // reaping then says why its code is lost.
  bool HasEnded() const {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      return errno != EINTR;
    }
    return info.si_pid == m_pid;
  }

  // Whether the process stands halted by job control. The child is not reaped before its end
  // has been seen, so its number cannot have passed to another process.
  bool HaltedByJobControl() {
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WSTOPPED | WNOHANG) != 0) return false;
    // A halt by SIGSTOP is someone's deliberate pause, which SIGCONT ends; that one is waited
    // out like any other wait.
    return info.si_pid == m_pid && info.si_code == CLD_STOPPED && IsJobControlStop(info.si_status);
  }

  void Reap() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(m_pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    m_reaped = true;
    if (got == m_pid) {
      m_status = status;
    } else {
      m_waitError = got < 0 ? errno : ECHILD;
    }
  }

  pid_t m_pid;
  UniqueFd m_pidfd;
  int m_status = 0;
  int m_waitError = 0;  // why the end of the process could not be collected
  bool m_reaped = false;
};

enum class ReadOutcome { Full, End, Failed };

// Reads exactly count bytes, going on after a signal. Failed leaves errno as the read set it.
ReadOutcome ReadFull(int fd, void* buffer, size_t count) {
  auto* bytes = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::read(fd, bytes + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadOutcome::Failed;
    if (n == 0) return ReadOutcome::End;
    done += static_cast<size_t>(n);
  }
  return ReadOutcome::Full;
}

// Collects a child that will not become the converter, so that no zombie is left.
void ReapRefusedChild(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Tells the helper why the child cannot become the converter, and ends the child.
[[noreturn]] void ChildFails(int reportFd, int error) {
  while (::write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// The child's part between fork and exec. Only async-signal-safe calls are allowed here: the
// helper has other threads, whose locks the child may have inherited held.
// firstOpenRealtime is SIGRTMIN, read by the parent: the C library keeps the realtime signals
// below it for its own threads and refuses to change them.
[[noreturn]] void RunChild(pid_t parent, int parentEnd, int reportFd, const char* directory,
                           const std::vector<const char*>& candidates, char* const* argv,
                           char* const* envp, rlim_t descriptorLimit, int firstOpenRealtime) {
  auto fail = [reportFd](int error) { ChildFails(reportFd, error); };
  // The converter dies with the helper's thread that watches it, so that nothing of a helper
  // that was killed outright goes on converting unseen. The check after it catches a helper
  // that was gone before the setting took hold.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  if (::getppid() != parent) ::_exit(127);
  // A process group of its own, so that the terminal's Ctrl+C reaches the helper alone.
  if (::setpgid(0, 0) != 0) fail(errno);
  // Every signal at its default, whatever the helper or its own caller set: an ignored SIGCHLD
  // or SIGPIPE must not carry over into the converter. Each is ignored for a moment first,
  // which discards it if it is pending: until the line above the child was in the helper's
  // process group, and a Ctrl+C for the helper may have come, blocked, to the child too. It
  // would end the converter the moment it was unblocked.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    if (signal >= kFirstRealtimeSignal && signal < firstOpenRealtime) continue;
    // A signal left as the helper had it could end or mislead the converter.
    if (::sigaction(signal, &ignore, nullptr) != 0) fail(errno);
    if (::sigaction(signal, &defaults, nullptr) != 0) fail(errno);
  }
  // Standard input is not the terminal's: a converter in a background process group that read
  // it would be halted by job control.
  const int nothing = ::open("/dev/null", O_RDONLY);
  if (nothing < 0) fail(errno);
  if (nothing != STDIN_FILENO) {
    if (::dup2(nothing, STDIN_FILENO) < 0) fail(errno);
    if (::close(nothing) != 0) fail(errno);
  }
  // Wait until the helper is ready to watch this process (it holds its pidfd, where the kernel
  // gives one), like a process created suspended. A helper that is gone, or that gives up the
  // start, gives the end of the channel instead.
  if (::close(parentEnd) != 0) fail(errno);
  char go = 0;
  ssize_t got;
  do {
    got = ::read(reportFd, &go, 1);
  } while (got < 0 && errno == EINTR);
  if (got != 1) ::_exit(127);
  // The working directory is passed on as it is, an empty one included, which the system
  // refuses as Windows does.
  if (::chdir(directory) != 0) fail(errno);
  // The converter gets standard input, output and error and nothing else, as a Windows
  // converter started without inherited handles does: not the helper's own descriptors, and
  // not a file or a pipe that the helper's caller left open to it, which would live on in a
  // converter that outlasts the caller's wait. Marked rather than closed, so that the report
  // pipe stays open until the exec has succeeded.
  // A kernel without close_range marks them one by one; a number that is not open (EBADF) has
  // nothing to mark, and any other failure would leave a descriptor to the converter.
  if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (rlim_t fd = 3; fd < descriptorLimit; ++fd) {
      if (::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC) != 0 && errno != EBADF) fail(errno);
    }
  }
  // A converter that started with signals blocked would not stop for Ctrl+C or a kill.
  sigset_t none;
  sigemptyset(&none);
  if (::sigprocmask(SIG_SETMASK, &none, nullptr) != 0) fail(errno);
  // As a search along PATH does: a file that is not there lets the search go on, and a file
  // that is there but refused is the failure reported when nothing else is found.
  int error = ENOENT;
  bool refused = false;
  for (const char* candidate : candidates) {
    ::execve(candidate, argv, envp);
    if (errno == EACCES) {
      refused = true;
    } else if (errno != ENOENT && errno != ENOTDIR) {
      fail(errno);
    }
  }
  if (refused) error = EACCES;
  ChildFails(reportFd, error);
}

}  // namespace

std::unique_ptr<ConverterProcess> StartProcess(const WString& commandLine,
                                               const WString& workingDirectory,
                                               SystemError& error) {
  // Every failure ends the start here, with its errno as the reason.
  auto fail = [&error](int code) {
    error.code = static_cast<uint32_t>(code);
    return nullptr;
  };

  // The converter receives the arguments that a Windows converter would split from the same
  // command line.
  const std::vector<WString> arguments = command_line::Split(commandLine);
  std::vector<std::string> utf8;
  for (const WString& argument : arguments) utf8.push_back(text::ToUtf8(argument));
  std::vector<char*> argv;
  for (std::string& argument : utf8) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::vector<std::string> candidates;
  if (const int unknown = ProgramCandidates(utf8.empty() ? std::string() : utf8[0], candidates)) {
    return fail(unknown);
  }
  std::vector<const char*> candidatePointers;
  for (const std::string& candidate : candidates) candidatePointers.push_back(candidate.c_str());
  const std::string directory = text::ToUtf8(workingDirectory);
  // The converter gets the helper's environment, but for the service manager's socket: the
  // converter would speak for the helper's service, and tell the manager it is ready or gone.
  const std::string notifyEntry = std::string(kNotifySocketVariable) + "=";
  std::vector<char*> envp;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, notifyEntry.c_str(), notifyEntry.size()) != 0) envp.push_back(*entry);
  }
  envp.push_back(nullptr);

  // One channel both ways: the helper tells the child to go on once it holds the child's
  // pidfd, and the child tells why its exec failed; the exec closes the child's end unread when
  // it succeeds.
  int channel[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return fail(errno);
  UniqueFd helperEnd(channel[0]);
  UniqueFd childEnd(channel[1]);
  rlimit limit{};
  const rlim_t descriptorLimit =
      (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) ? limit.rlim_cur
                                                                                   : 65536;

  // No signal handler may run in the child before it has put every signal back to its default.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  const int masked = ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  if (masked != 0) return fail(masked);
  const int firstOpenRealtime = SIGRTMIN;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    RunChild(parent, helperEnd.get(), childEnd.get(), directory.c_str(), candidatePointers,
             argv.data(), envp.data(), descriptorLimit, firstOpenRealtime);
  }
  const int forkError = errno;
  const int unmasked = ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(forkError);
  childEnd.reset();
  if (unmasked != 0) {
    // This thread would watch the converter deaf to every signal: the child, denied its go,
    // ends without starting it.
    helperEnd.reset();
    ReapRefusedChild(pid);
    return fail(unmasked);
  }

  // The child waits for the go, so it cannot have ended yet, and until it is reaped its number
  // stays its own. pidfd_open marks the descriptor close-on-exec itself. Where the kernel
  // lacks the call (before 5.3) or a sandbox refuses it, the number serves as well: the helper
  // is the child's only reaper, SIGCHLD is at its default, and it reaps the child only after it
  // has seen its end, so until then kill and waitpid on the number reach this child alone.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  // The go goes as a send that raises no SIGPIPE: a child that failed before the go has closed
  // its end, and a host program that does not ignore SIGPIPE would be killed by a write.
  ssize_t sent;
  do {
    sent = ::send(helperEnd.get(), "g", 1, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  if (sent != 1) {
    // A child that failed before the go left its reason in the channel, and that reason is the
    // one to give. The end of the channel tells a child that still waits to end without
    // starting the converter.
    const int sendError = sent < 0 ? errno : EIO;
    ::shutdown(helperEnd.get(), SHUT_WR);
    int childError = 0;
    const bool reported =
        ReadFull(helperEnd.get(), &childError, sizeof childError) == ReadOutcome::Full;
    helperEnd.reset();
    ReapRefusedChild(pid);
    return fail(reported ? childError : sendError);
  }

  int childError = 0;
  switch (ReadFull(helperEnd.get(), &childError, sizeof childError)) {
    case ReadOutcome::End:
      // The exec closed the child's end unread: the converter runs.
      return std::make_unique<PosixProcess>(pid, std::move(pidfd));
    case ReadOutcome::Full: ReapRefusedChild(pid); return fail(childError);
    case ReadOutcome::Failed: break;
  }
  // Whether the exec succeeded cannot be told, and a converter that might run unwatched is
  // worse than none: it is ended. The signal can fail only for a child that has ended already,
  // which the wait then collects.
  const int channelError = errno;
  SignalChild(pidfd.get(), pid, SIGKILL);
  ReapRefusedChild(pid);
  return fail(channelError);
}

uint32_t OwnProcessId() { return static_cast<uint32_t>(::getpid()); }

}  // namespace platform
