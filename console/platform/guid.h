#pragma once

// A fresh GUID in its braced upper-case text form, 38 characters long:
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}. False, with the system's reason, when none could be
// made.

#include "base/text.h"
#include "platform/system_text.h"

namespace platform {

bool CreateGuidText(WString& text, SystemError& error);

}  // namespace platform
