#pragma once

// The converter process: started from one command line in a working directory, waited for,
// terminated, and asked for its exit code.

#include <cstdint>
#include <memory>

#include "../text.h"

namespace platform {

// The file name that the converter's base name takes: ".exe" on Windows, nothing natively.
extern const char16_t kExecutableSuffix[];

// The exit code that a forced termination leaves: 1223 (the operation was cancelled by the
// user) on Windows, 137 (128 + SIGKILL) natively.
extern const int32_t kTerminatedExitCode;

enum class ProcessWait { Ended, Timeout };

class ConverterProcess {
 public:
  virtual ~ConverterProcess() = default;  // closes the handles; the process runs on
  virtual ProcessWait Wait(uint32_t milliseconds) = 0;
  virtual void WaitForever() = 0;
  // Starts a forced termination; false when it cannot be started.
  virtual bool Terminate() = 0;
  // The exit code, once a wait has seen the process end.
  virtual int32_t ExitCode() = 0;
};

// Starts the process, or leaves it null and gives the system's text for the failure.
std::unique_ptr<ConverterProcess> StartProcess(const WString& commandLine,
                                               const WString& workingDirectory,
                                               WString& failureText);

}  // namespace platform
