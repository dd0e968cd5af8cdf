// A file that is slow to open, as one on a network share that answers slowly: preloaded into a
// program (LD_PRELOAD), it holds up every open of one path for a while before the real open.
//
//   TAVRENWICK_SLOW_OPEN_PATH          the path, exactly as the program passes it to open
//   TAVRENWICK_SLOW_OPEN_MILLISECONDS  how long each open of it waits (3000 when unset)
//   TAVRENWICK_SLOW_OPEN_STARTED       a file that gets the process's id and a line break when
//                                      a slow open begins, for a case that acts meanwhile
//
// A signal that comes during the wait does not cut it short: a slow share does not answer
// sooner for it, and the program's handler runs all the same.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

typedef int (*OpenCall)(const char*, int, ...);
typedef int (*OpenAtCall)(int, const char*, int, ...);

static void* Next(const char* name) { return dlsym(RTLD_NEXT, name); }

static void SayStarted(void) {
  const char* started = getenv("TAVRENWICK_SLOW_OPEN_STARTED");
  if (started == NULL || started[0] == '\0') return;
  const OpenCall realOpen = (OpenCall)Next("open");
  if (realOpen == NULL) return;
  const int fd = realOpen(started, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char line[32];
  const int length = snprintf(line, sizeof line, "%ld\n", (long)getpid());
  if (length > 0 && write(fd, line, (size_t)length) != length) {
    // The case then waits in vain and fails on its own limit.
  }
  close(fd);
}

static void WaitIfSlow(const char* path) {
  const char* slow = getenv("TAVRENWICK_SLOW_OPEN_PATH");
  if (slow == NULL || path == NULL || strcmp(path, slow) != 0) return;
  const int savedErrno = errno;
  const char* wait = getenv("TAVRENWICK_SLOW_OPEN_MILLISECONDS");
  const long milliseconds = wait != NULL && wait[0] != '\0' ? strtol(wait, NULL, 10) : 3000;
  SayStarted();
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += milliseconds / 1000;
  until.tv_nsec += (milliseconds % 1000) * 1000000L;
  if (until.tv_nsec >= 1000000000L) {
    until.tv_sec += 1;
    until.tv_nsec -= 1000000000L;
  }
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, NULL) == EINTR) {
  }
  errno = savedErrno;
}

// The mode is there only when the flags can create a file.
static mode_t ModeOf(int flags, va_list arguments) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE
             ? (mode_t)va_arg(arguments, int)
             : 0;
}

#define SLOW_OPEN(name)                                        \
  int name(const char* path, int flags, ...) {                 \
    va_list arguments;                                         \
    va_start(arguments, flags);                                \
    const mode_t mode = ModeOf(flags, arguments);              \
    va_end(arguments);                                         \
    WaitIfSlow(path);                                          \
    const OpenCall real = (OpenCall)Next(#name);               \
    if (real == NULL) {                                        \
      errno = ENOSYS;                                          \
      return -1;                                               \
    }                                                          \
    return real(path, flags, mode);                            \
  }

#define SLOW_OPEN_AT(name)                                     \
  int name(int directory, const char* path, int flags, ...) { \
    va_list arguments;                                         \
    va_start(arguments, flags);                                \
    const mode_t mode = ModeOf(flags, arguments);              \
    va_end(arguments);                                         \
    WaitIfSlow(path);                                          \
    const OpenAtCall real = (OpenAtCall)Next(#name);           \
    if (real == NULL) {                                        \
      errno = ENOSYS;                                          \
      return -1;                                               \
    }                                                          \
    return real(directory, path, flags, mode);                 \
  }

SLOW_OPEN(open)
SLOW_OPEN(open64)
SLOW_OPEN_AT(openat)
SLOW_OPEN_AT(openat64)
