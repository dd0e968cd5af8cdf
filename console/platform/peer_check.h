#pragma once

// Who may speak on a pipe of the run: the pipe names the process at its other end by its id,
// and the check says whether that process is one of the converter's. The check may wait a
// while, for a converter that is still being started, and runs on the thread that uses the
// pipe. An empty check lets any process of the user speak.

#include <cstdint>
#include <functional>

namespace platform {

using PeerCheck = std::function<bool(uint32_t processId)>;

}  // namespace platform
