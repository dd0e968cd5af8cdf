#pragma once

// The converter process worker: it starts the converter, connects to its command pipe, passes a
// stop request on, and stores the converter's exit code in the session record.

#include <cstdint>
#include <vector>

#include "base/text.h"
#include "platform/process.h"

// The thread routine of the worker; it takes the session record.
unsigned ConverterProcessThread(void* session);

namespace converter_process {

// A failure of the worker's own: its text is shown as an error line and the run gives -1. The
// lines after it, shown the same way, say what the user can do about it or what is known of the
// converter's own end.
struct WorkerFailure {
  WString text;
  std::vector<WString> after;
};

// Ends a converter whose grace is over, and waits until it has ended. A converter that has
// ended by itself in the meantime keeps its own exit code. Raises a WorkerFailure with
// "Error killing process..." when the converter runs on and cannot be terminated.
void EndAfterGrace(platform::ConverterProcess& process);

// The error lines of the two limits of the settings, for the number of seconds set.
WString RunLimitText(uint32_t seconds);
WString QuietLimitText(uint32_t seconds);

}  // namespace converter_process
