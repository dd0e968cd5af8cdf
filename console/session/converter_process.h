#pragma once

// Pieces of the converter process worker that stand on their own.

#include "platform/process.h"

namespace converter_process {

// Ends a converter whose grace is over, and waits until it has ended. A converter that has
// ended by itself in the meantime keeps its own exit code. Raises "Error killing process..."
// when the converter runs on and cannot be terminated.
void EndAfterGrace(platform::ConverterProcess& process);

}  // namespace converter_process
