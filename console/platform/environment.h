#pragma once

// The helper's own environment variables, for the settings that name them.

#include "base/text.h"

namespace platform {

// The value of the variable of that name; false when it is not set. Windows compares names
// without regard to case, natively they compare exactly.
bool EnvironmentValue(const WString& name, WString& value);

}  // namespace platform
