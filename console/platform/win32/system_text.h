#pragma once

// The system's text for a Windows error code, for the failure lines the helper prints.

#include <windows.h>

#include "text.h"

namespace platform {

// The message text as the system gives it, line break included; empty when it has none.
WString SystemText(DWORD error);

}  // namespace platform
