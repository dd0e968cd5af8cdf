#pragma once

// The system's text for one of its error codes (a Windows error code, an errno value natively),
// for the failure lines the helper prints. A backend that fails hands its code up beside its
// outcome, and this turns it into words.

#include <cstdint>

#include "base/text.h"

namespace platform {

// Why a call into the system failed, as it crosses the seam beside the outcome. On Windows a few
// failures are the C runtime's own rather than the system's; their codes are errno values, a
// numbering of their own, and must be put in the runtime's words. Natively the two are one.
struct SystemError {
  enum class Source : uint8_t { System, Runtime };
  uint32_t code = 0;  // 0 until a failure has been given
  Source source = Source::System;
};

// The message text as the system gives it (on Windows with its line break); empty when it has
// none.
WString SystemText(uint32_t code);
// The same for a failure handed up by a backend, in the words of its source.
WString SystemText(const SystemError& error);

}  // namespace platform
