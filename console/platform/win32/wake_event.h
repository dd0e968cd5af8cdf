#pragma once

// The event behind a wake, for the backend's own waits: signalled while it is raised.

#include <windows.h>

#include "platform/wake.h"

namespace platform {

// nullptr for no wake.
HANDLE WakeEvent(const Wake* wake);

}  // namespace platform
