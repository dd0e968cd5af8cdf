#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "session/command_line.h"

extern char** environ;

namespace platform {

const char16_t kExecutableSuffix[] = u"";
const int32_t kTerminatedExitCode = 128 + SIGKILL;

namespace {

std::string OwnDirectory() {
  char path[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) return std::string();
  std::string self(path, static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string() : self.substr(0, slash);
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Where the program named by the command line is. A name with a folder is taken relative to
// the helper's own working directory, as the system does for a command line, even though the
// converter starts in its home directory. A bare name is looked for beside the helper, where
// the system looks first, and then along PATH; never in the working directory.
std::string ResolveProgram(const std::string& name, bool& searchPath) {
  searchPath = false;
  if (name.find('/') != std::string::npos) {
    if (name[0] == '/') return name;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return name;
    return std::string(cwd) + "/" + name;
  }
  const std::string beside = OwnDirectory() + "/" + name;
  if (!name.empty() && IsExecutableFile(beside)) return beside;
  searchPath = true;
  return name;
}

class PosixProcess final : public ConverterProcess {
 public:
  PosixProcess(pid_t pid, int pidfd) : m_pid(pid), m_pidfd(pidfd) {}
  ~PosixProcess() override {
    if (m_pidfd >= 0) ::close(m_pidfd);
  }

  ProcessWait Wait(uint32_t milliseconds) override {
    if (m_reaped) return ProcessWait::Ended;
    pollfd poller{m_pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&poller, 1, static_cast<int>(milliseconds));
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return ProcessWait::Timeout;
    Reap();
    return ProcessWait::Ended;
  }

  void WaitForever() override {
    while (!m_reaped) Wait(1000);
  }

  bool Terminate() override {
    if (m_reaped) return true;
    return ::kill(m_pid, SIGKILL) == 0;
  }

  int32_t ExitCode() override {
    if (!m_reaped) return 0;
    if (WIFEXITED(m_status)) return WEXITSTATUS(m_status);
    if (WIFSIGNALED(m_status)) return 128 + WTERMSIG(m_status);
    return 0;
  }

 private:
  void Reap() {
    int status = 0;
    pid_t got;
    do {
      got = ::waitpid(m_pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    m_status = status;
    m_reaped = true;
  }

  pid_t m_pid;
  int m_pidfd;
  int m_status = 0;
  bool m_reaped = false;
};

}  // namespace

std::unique_ptr<ConverterProcess> StartProcess(const WString& commandLine,
                                               const WString& workingDirectory,
                                               WString& failureText) {
  // The converter receives the arguments that a Windows converter would split from the same
  // command line.
  const std::vector<WString> arguments = command_line::Split(commandLine);
  std::vector<std::string> utf8;
  for (const WString& argument : arguments) utf8.push_back(text::ToUtf8(argument));
  std::vector<char*> argv;
  for (std::string& argument : utf8) argv.push_back(argument.data());
  argv.push_back(nullptr);

  bool searchPath = false;
  const std::string program = ResolveProgram(utf8.empty() ? std::string() : utf8[0], searchPath);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The working directory is passed on as it is, an empty one included, which the system
  // refuses as Windows does.
  const std::string directory = text::ToUtf8(workingDirectory);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  // The converter gets the console and nothing else, as a Windows converter started without
  // inherited handles does. The helper's own descriptors are close-on-exec already; this is for
  // those it inherited itself, such as a file or a pipe its caller left open, which would
  // otherwise live on in a converter that outlasts the caller's wait.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A process group of its own, so that the terminal's Ctrl+C reaches the helper alone; the
  // signals the helper ignores or handles start out at their defaults in the converter.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int signal : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, signal);
  sigset_t noMask;
  sigemptyset(&noMask);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &noMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  int error = program.empty() ? ENOENT
              : searchPath
                  ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                  : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) {
    failureText = text::FromUtf8(std::strerror(error));
    return nullptr;
  }

  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    error = errno;
    // Without a way to wait on it the converter cannot be supervised; it must not run on
    // unwatched.
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    failureText = text::FromUtf8(std::strerror(error));
    return nullptr;
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::make_unique<PosixProcess>(pid, pidfd);
}

}  // namespace platform
