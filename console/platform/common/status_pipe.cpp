/*
 * Shorter forms of CreateStatusPipe that fill in a default PeerCheck; the one without an error
 * parameter drops the reason, leaving its caller only the returned pointer.
 */
#include "platform/status_pipe.h"

namespace platform {

std::unique_ptr<StatusPipeServer> CreateStatusPipe(const WString& path, size_t largestMessage,
                                                   Wake* wake, SystemError& error) {
  return CreateStatusPipe(path, largestMessage, wake, PeerCheck(), error);
}

std::unique_ptr<StatusPipeServer> CreateStatusPipe(const WString& path, size_t largestMessage,
                                                   Wake* wake) {
  SystemError ignored;
  return CreateStatusPipe(path, largestMessage, wake, PeerCheck(), ignored);
}

}  // namespace platform
