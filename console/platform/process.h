#pragma once

// The converter process: started from one command line in a working directory, waited for,
// terminated, and asked for its exit code.

#include <cstdint>
#include <memory>

#include "base/text.h"
#include "platform/system_text.h"
#include "platform/wake.h"

namespace platform {

// The file name that the converter's base name takes: ".exe" on Windows, nothing natively.
extern const char16_t kExecutableSuffix[];

// The exit code that a forced termination leaves: 1223 (the operation was cancelled by the
// user) on Windows, 137 (128 + SIGKILL) natively.
extern const int32_t kTerminatedExitCode;

// The exit code of a run that a limit of the settings cut short, whatever the converter gave:
// 1460 (the timeout period expired) on Windows, 124 natively, as a command run with a time
// limit gives.
extern const int32_t kTimedOutExitCode;

// The helper's own exit code as its caller receives it: on Windows the whole signed value (as
// %ERRORLEVEL% shows it), natively the low eight bits (as $? shows them).
int32_t ExitCodeAsReceived(int32_t code);

// A code of the helper as its users read it: on Windows the signed value and, in brackets, the
// hexadecimal form that a scheduled task's history shows ("-1 (0xFFFFFFFF)"); natively the
// value that $? shows ("255").
WString ExitCodeText(int32_t code);

enum class ProcessWait {
  Ended,
  Timeout,
  // Natively only: the terminal's job control has halted the process (SIGTSTP, SIGTTIN or
  // SIGTTOU). It will not go on by itself, and a wait for its end would never return.
  Stopped,
  // The wake given to the wait was raised before the process ended.
  Woken,
};

class ConverterProcess {
 public:
  // Closes the handles. The process runs on, unless the helper's own end takes it along (see
  // StartProcess).
  virtual ~ConverterProcess() = default;
  // Waits at most the given time for the process to end, or until the wake, which may be null,
  // is raised. An end is reported even when the wake is raised too.
  virtual ProcessWait Wait(uint32_t milliseconds, const Wake* wake) = 0;
  // After Terminate: waits until the termination has completed.
  virtual void WaitForever() = 0;
  // Starts a forced termination; false when it cannot be started.
  virtual bool Terminate() = 0;
  // The exit code, once a wait has seen the process end. False, with the system's reason, when
  // the code cannot be had.
  virtual bool ExitCode(int32_t& code, SystemError& error) = 0;
  // From now on the process may outlive the helper: a converter that has been told to stop
  // must be able to finish its stop after the helper is gone. May be called from any thread
  // while the object lives.
  virtual void LetOutliveHelper() = 0;
  // Whether the process of that id is the converter or one of its own: on Windows one in the
  // helper's job, natively one in the converter's process group. It tells the converter's end
  // of a pipe from a stranger's. May be called from any thread while the object lives.
  virtual bool IsOwnProcess(uint32_t processId) const = 0;
};

// Starts the process, or leaves it null and gives the system's reason for the failure: a
// program that is not there is ENOENT natively and ERROR_FILE_NOT_FOUND on Windows. Where the
// system allows it, the process is bound to the helper: when the helper ends, however it ends,
// the process is ended with it. Natively that binding belongs to the calling thread, which must
// therefore live as long as the process does.
std::unique_ptr<ConverterProcess> StartProcess(const WString& commandLine,
                                               const WString& workingDirectory, SystemError& error);

// The helper's own process id, as the system's tools show it.
uint32_t OwnProcessId();

}  // namespace platform
