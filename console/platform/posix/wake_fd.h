#pragma once

// The descriptor behind a wake, for the backend's own poll calls: readable while it is raised.

#include "platform/wake.h"

namespace platform {

// -1 for no wake.
int WakeDescriptor(const Wake* wake);

}  // namespace platform
