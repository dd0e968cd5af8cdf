#pragma once

// The system's text for one of its error codes (a Windows error code, an errno value natively),
// for the failure lines the helper prints. A backend that fails hands its code up beside its
// outcome, and this turns it into words.

#include <cstdint>

#include "base/text.h"

namespace platform {

// The message text as the system gives it (on Windows with its line break); empty when it has
// none.
WString SystemText(uint32_t code);

}  // namespace platform
