// The bench's launcher: starts one program, watches it from outside while it runs, and writes
// what it saw to a result file. It runs on the build machine only (a Wine run is "wine X.exe",
// and Wine keeps the process id across its exec, so the same watching works for it).
//
//   bench_launch --result FILE [--ready FILE] [--stdout FILE] -- PROGRAM [ARGUMENT...]
//
// The result file gets "key value" lines, written whole at the end (beside, then renamed):
//
//   launch <ns>          wall clock just before the program was started
//   ready <ns>           wall clock when the --ready file was first seen (the converter writes
//                        it once its command pipe exists); missing when it never was
//   cpu-ready <ns>       the program's CPU time (user + system, all its threads) at that moment
//   exit <ns>            wall clock when the program had ended
//   cpu-exit <ns>        its CPU time then: its whole life, its children not included
//   peak-rss-kib <n>     the highest VmHWM seen in /proc/<pid>/status while it ran
//   code <n>             its exit code as a shell sees it
//
// Wall-clock times are CLOCK_REALTIME, the clock the converter stamps its own moments with.
// The CPU time comes from the process's CPU clock (clock_getcpuclockid), which counts in
// nanoseconds, where /proc's figures count in ticks of 10 ms; it is read once more after the
// program has ended but before it is reaped, so nothing of its life is missed.
//
// The launcher ignores Ctrl+C, so that a stop pressed in the terminal reaches the program and
// the launcher stays to write its result; the program starts with the default handling.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

int64_t Nanoseconds(clockid_t clock) {
  timespec now{};
  if (::clock_gettime(clock, &now) != 0) return -1;
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t WallClock() { return Nanoseconds(CLOCK_REALTIME); }

// VmHWM of the process in KiB, 0 when it cannot be read (a zombie has no memory left).
long PeakResident(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmHWM:") == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

[[noreturn]] void Usage() {
  std::fprintf(stderr,
               "usage: bench_launch --result FILE [--ready FILE] [--stdout FILE] -- PROGRAM "
               "[ARGUMENT...]\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  std::string resultPath;
  std::string readyPath;
  std::string stdoutPath;
  int first = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--") {
      first = i + 1;
      break;
    }
    if (i + 1 >= argc) Usage();
    if (option == "--result") {
      resultPath = argv[++i];
    } else if (option == "--ready") {
      readyPath = argv[++i];
    } else if (option == "--stdout") {
      stdoutPath = argv[++i];
    } else {
      Usage();
    }
  }
  if (resultPath.empty() || first < 0 || first >= argc) Usage();

  const int64_t launch = WallClock();
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("bench_launch: fork");
    return 2;
  }
  if (pid == 0) {
    if (!stdoutPath.empty()) {
      const int out = ::open(stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) ::_exit(127);
      ::dup2(out, STDOUT_FILENO);
      ::close(out);
    }
    ::execvp(argv[first], argv + first);
    std::fprintf(stderr, "bench_launch: cannot start %s: %s\n", argv[first], std::strerror(errno));
    ::_exit(127);
  }
  // Only now, so that the program itself starts with Ctrl+C at its default.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGQUIT, SIG_IGN);

  clockid_t cpuClock;
  const bool haveCpuClock = ::clock_getcpuclockid(pid, &cpuClock) == 0;
  auto cpu = [&] { return haveCpuClock ? Nanoseconds(cpuClock) : -1; };
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

  // Until the ready file is there it is looked for every 2 ms, so that the moment is close;
  // after that the launcher wakes every 50 ms only, to read the memory's high-water mark, so
  // that it takes as little as it can from the machine that the program runs on.
  int64_t ready = -1;
  int64_t cpuReady = -1;
  long peak = 0;
  int64_t lastPeakRead = 0;
  for (;;) {
    const bool waitingForReady = !readyPath.empty() && ready < 0;
    pollfd poller{pidfd, POLLIN, 0};
    int woke = 0;
    if (pidfd >= 0) {
      woke = ::poll(&poller, 1, waitingForReady ? 2 : 50);
    } else {
      // Without a pidfd: ask without waiting, and sleep between the asks.
      siginfo_t info{};
      info.si_pid = 0;
      ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG);
      woke = info.si_pid == pid ? 1 : 0;
      if (!woke) ::usleep(waitingForReady ? 2000 : 50000);
    }
    if (waitingForReady && ::access(readyPath.c_str(), F_OK) == 0) {
      ready = WallClock();
      cpuReady = cpu();
    }
    const int64_t now = Nanoseconds(CLOCK_MONOTONIC);
    if (now - lastPeakRead >= 50000000) {
      const long seen = PeakResident(pid);
      if (seen > peak) peak = seen;
      lastPeakRead = now;
    }
    if (woke > 0) break;
  }

  // Ended but not yet reaped: its CPU clock still answers.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  const int64_t exited = WallClock();
  const int64_t cpuExit = cpu();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (pidfd >= 0) ::close(pidfd);
  const int code = WIFEXITED(status)     ? WEXITSTATUS(status)
                   : WIFSIGNALED(status) ? 128 + WTERMSIG(status)
                                         : 255;

  std::ostringstream result;
  result << "launch " << launch << "\n";
  if (ready >= 0) result << "ready " << ready << "\ncpu-ready " << cpuReady << "\n";
  result << "exit " << exited << "\ncpu-exit " << cpuExit << "\npeak-rss-kib " << peak << "\ncode "
         << code << "\n";
  const std::string temporary = resultPath + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << result.str();
    if (!file.good()) {
      std::fprintf(stderr, "bench_launch: cannot write %s\n", temporary.c_str());
      return 2;
    }
  }
  if (std::rename(temporary.c_str(), resultPath.c_str()) != 0) {
    std::perror("bench_launch: rename");
    return 2;
  }
  return code;
}
