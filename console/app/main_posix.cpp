#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app.h"

namespace {

// Whatever state the helper's caller left it in, it starts from the same one. The caller may be
// a script, a scheduler or a program that ignores or blocks signals for itself and so, without
// meaning to, for the helper.
void StartFromACleanState() {
  // With standard input, output or error closed, the next descriptor the helper opens (a socket
  // of a pipe) would take its number, and lines meant for the log would go into that socket.
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // open takes the lowest free number, which is this one, since those below it are open. A
    // helper that cannot even open /dev/null has no way to report anything.
    if (opened >= 0 && opened != fd) ::close(opened);
  }
  // An ignored SIGCHLD makes the system reap the converter by itself: the helper could then
  // neither collect its exit code nor be sure that its number still names it.
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  ::sigaction(SIGCHLD, &defaults, nullptr);
  // A log reader that goes away must not kill the helper while its converter runs on; writes to
  // a closed pipe then just fail.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
  // The signals that ask for a stop, and the one that reports the converter's end, must reach
  // the helper even when its caller had them blocked.
  sigset_t needed;
  sigemptyset(&needed);
  for (int signal : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD}) sigaddset(&needed, signal);
  ::sigprocmask(SIG_UNBLOCK, &needed, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  StartFromACleanState();
  std::vector<WString> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(text::FromUtf8(argv[i]));
  return ConsoleMain(arguments);
}
