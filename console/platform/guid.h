#pragma once

// A fresh GUID in its braced upper-case text form, 38 characters long:
// {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}. False when none could be made.

#include "base/text.h"

namespace platform {

bool CreateGuidText(WString& text);

}  // namespace platform
