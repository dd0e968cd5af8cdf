#pragma once

// The service manager that may have started the helper as a service of its own (natively
// systemd). Outside one, nothing here does anything, and on Windows there is none: the Task
// Scheduler reads only the exit code.
//
// Two things reach it: the lines of standard output, when that is the manager's journal, which
// ranks a line by a priority in front of it; and the run's state (ready, stopping, a status
// line) as datagrams on the manager's notification socket.

#include <memory>
#include <string>

namespace platform {

// True when standard output is the journal's stream: JOURNAL_STREAM names the device and inode
// of standard output itself, so a redirection made inside the service (to a file, a pipe) does
// not count. Looked at when called; the caller decides once.
bool StandardOutputIsJournal();

// The manager's notification socket. A message goes without waiting: one that the socket
// refuses or cannot take now is dropped, and the run never hears of it.
class ServiceNotifier {
 public:
  virtual ~ServiceNotifier() = default;
  // Newline-separated assignments ("READY=1", "STATUS=..."), as the manager reads them.
  virtual void Send(const std::string& utf8Message) = 0;
};

// The socket that NOTIFY_SOCKET names (a path, or an abstract name with '@' in front); null
// when it is not set, names nothing this build can use, or no socket can be made.
std::unique_ptr<ServiceNotifier> OpenServiceNotifier();

// The variable that names the socket. It speaks for the helper's service alone, so the
// converter is started without it.
extern const char kNotifySocketVariable[];

}  // namespace platform
