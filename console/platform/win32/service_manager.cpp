#include "platform/service_manager.h"

namespace platform {

// Windows has no such manager: a scheduled task reads the exit code alone.
const char kNotifySocketVariable[] = "NOTIFY_SOCKET";

bool StandardOutputIsJournal() { return false; }

std::unique_ptr<ServiceNotifier> OpenServiceNotifier() { return nullptr; }

}  // namespace platform
