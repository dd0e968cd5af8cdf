#include "platform/pipe_namespace.h"

namespace platform {

// Named pipes live in the machine's own namespace; there is nothing to make or remove.
PipeNamespace::PipeNamespace() : m_prefix(u"\\\\.\\pipe\\") {}

PipeNamespace::~PipeNamespace() = default;

}  // namespace platform
