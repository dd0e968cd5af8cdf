#pragma once

// The client end of the converter's command pipe.

#include <cstdint>
#include <memory>

#include "base/text.h"
#include "platform/peer_check.h"

namespace platform {

enum class PipeOpen {
  Opened,
  NotFound,  // no pipe of that name exists (yet)
  Stranger,  // one exists, but a process that is not the converter's serves it; it was let go
  Busy,      // one exists, but its only instance is taken by another client
  Failed,    // it exists but cannot be opened
};

class CommandPipeClient {
 public:
  virtual ~CommandPipeClient() = default;
  // Switches the handle to message read mode; false on a byte-type pipe.
  virtual bool SetMessageReadMode() = 0;
  // Writes one message; gives up after the time limit. True when the pipe took it.
  virtual bool WriteMessage(const uint8_t* bytes, uint32_t count, uint32_t timeoutMilliseconds) = 0;
};

// A pipe served by a process that the check refuses, or by another user natively, is closed
// again at once and reported as NotFound: the real pipe may still come.
PipeOpen OpenCommandPipe(const WString& path, const PeerCheck& check,
                         std::unique_ptr<CommandPipeClient>& pipe);

}  // namespace platform
