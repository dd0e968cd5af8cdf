#pragma once

// A log file of the helper's own, beside whatever standard output is: opened to append, shared
// so that others may read, rename or rotate it while a run goes on, and so that two runs may
// append to it at once.

#include <memory>
#include <string>

#include "base/text.h"
#include "platform/system_text.h"

namespace platform {

class LogFile {
 public:
  virtual ~LogFile() = default;

  // Appends UTF-8 bytes that hold whole lines, each ended by '\n', in one write, so that the
  // lines of two runs appending at once interleave whole. The lines get the build's line ends
  // and lose their control characters, as a redirected output's do. False with the system's
  // reason when the write failed.
  virtual bool Append(const std::string& utf8Lines, SystemError& error) = 0;
};

// Opens the file to append, making it when it is missing (natively readable by the user alone,
// and never through a symbolic link as its last part); its folder must be there. Null with the
// system's reason when it cannot be opened.
std::unique_ptr<LogFile> OpenLogFile(const WString& path, SystemError& error);

// True when the path names the same file from any working directory: natively it starts with
// "/", on Windows with a drive and its backslash ("C:\") or with two backslashes (a share).
bool IsAbsolutePath(const WString& path);

}  // namespace platform
