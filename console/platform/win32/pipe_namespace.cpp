#include "platform/pipe_namespace.h"

namespace platform {

// Nothing of the namespace is the run's own.
struct PipeNamespace::Place {};

// Named pipes live in the machine's own namespace; there is nothing to make or remove, and
// every name of a run fits.
PipeNamespace::PipeNamespace(size_t /*longestNameBytes*/) : m_prefix(u"\\\\.\\pipe\\") {}

PipeNamespace::~PipeNamespace() = default;

// A pipe's name goes with its last handle.
void PipeNamespace::RemoveAtEnd(const WString& /*path*/) {}

}  // namespace platform
