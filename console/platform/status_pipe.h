#pragma once

// The server end of the status pipe: one instance, one client, message reads of bounded size
// that are started and then waited for in slices. A wake that another thread raises cuts a
// slice short, so that the reader need not sit out a slice once it has been told to stop.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/text.h"
#include "platform/peer_check.h"
#include "platform/system_text.h"
#include "platform/wake.h"

namespace platform {

enum class ConnectStart {
  Connected,  // a client opened the instance before the wait began
  Pending,    // the wait for a client has begun
  Failed,     // the instance cannot take a client; make a new one
};

// A message of no bytes is data like any other (a piece with a count of 0), not the end of the
// connection: the client can send one and go on.
enum class ReadStart {
  Data,     // a piece arrived at once
  Pending,  // the read is outstanding
  Failed,   // the read failed at once: the client has gone
};

enum class ReadWait {
  Timeout,  // still outstanding
  Data,     // completed with a piece
  Failed,   // completed without one: the client has gone
};

// What one completed read delivered.
struct ReadPiece {
  uint32_t count = 0;     // bytes delivered into the buffer
  bool moreData = false;  // the message goes on; the next read delivers its next piece
  // A whole message too long to be shown was taken off the pipe and dropped: nothing was
  // delivered, but the client did speak.
  bool dropped = false;
};

class StatusPipeServer {
 public:
  virtual ~StatusPipeServer() = default;  // closes the instance, ending any outstanding operation

  // A client that the instance's check refuses is turned away on the same instance, which
  // waits on for the next one: it never counts as connected.
  virtual ConnectStart StartConnect() = 0;
  // True when a client is connected; waits at most the given time, or until the wake is raised.
  virtual bool WaitForClient(uint32_t milliseconds) = 0;

  // Starts a read of at most capacity bytes into buffer. The buffer must stay valid until the
  // read has completed or the instance has been closed.
  virtual ReadStart StartRead(uint8_t* buffer, uint32_t capacity, ReadPiece& piece) = 0;
  // Waits at most the given time, or until the wake is raised; a read that has completed is
  // reported even when the wake is raised.
  virtual ReadWait WaitForRead(uint32_t milliseconds, ReadPiece& piece) = 0;
};

// A new instance of the status pipe at that path, or nullptr when none can be made; error then
// gets the reason (natively a path in a folder that is not there is ENOENT, one too long for a
// socket's address ENAMETOOLONG). Where the system can tell a message's size before reading
// it, a message of more than largestMessage bytes is dropped unread and its read completes as
// a dropped piece; elsewhere it is handed out in pieces like any other. The wake, which may be
// null, must outlive the instance. Only a client of the same user whose process the check accepts
// is taken; on Windows the pipe's access list lets the user and the system in, nobody else.
std::unique_ptr<StatusPipeServer> CreateStatusPipe(const WString& path, size_t largestMessage,
                                                   Wake* wake, PeerCheck check, SystemError& error);
// Without a check: any process of the user is taken.
std::unique_ptr<StatusPipeServer> CreateStatusPipe(const WString& path, size_t largestMessage,
                                                   Wake* wake, SystemError& error);
// The same for a caller that has nowhere to show the reason.
std::unique_ptr<StatusPipeServer> CreateStatusPipe(const WString& path, size_t largestMessage,
                                                   Wake* wake);

}  // namespace platform
