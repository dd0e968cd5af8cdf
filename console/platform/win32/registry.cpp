#include "platform/registry.h"

namespace platform {

RegistryValue ReadUserValue(const WString&, const WString&, uint32_t) { return RegistryValue{}; }

}  // namespace platform
