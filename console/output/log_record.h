#pragma once

// The log file of a run: the lines that a redirected output gets, each led by the local time,
// appended whatever standard output is. The writer feeds it from the one place where it turns
// its operations into lines; the close handler ends it with a line of its own, taking only the
// record's lock, never the console's.
//
// A file that cannot be opened or written is given up for the rest of the run: the writer says
// so once, and the run goes on without it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/text.h"
#include "platform/local_time.h"
#include "platform/log_file.h"
#include "platform/system_text.h"

class LogRecord {
 public:
  // Opens the file to append; false with the line (without its "-- " mark) that says why not. A
  // path that is not absolute is refused.
  bool Open(const WString& path, WString& failure);
  bool IsOpen() const { return m_open.load(); }
  // The process id that leads every line after the time, so that the lines of two runs in one
  // file can be told apart.
  uint32_t ProcessId() const { return m_processId; }
  const WString& Path() const { return m_path; }

  // Appends UTF-8 lines, each ended by '\n', in one write. True when they went out or when no
  // file is open; false when the write failed, and the file is then given up.
  bool Append(const std::string& lines, platform::SystemError& error);

  // Ends the record: the line (without its "-- " mark) goes in as the last one, led by the time
  // now, unless the record has ended already; after it nothing more goes to the file. An empty
  // line only ends it.
  void End(const WString& lastLine);

 private:
  std::mutex m_mutex;
  std::unique_ptr<platform::LogFile> m_file;
  std::atomic<bool> m_open{false};
  WString m_path;
  uint32_t m_processId = 0;
};

// The lines with the time and the process id before each, as "YYYY-MM-DD HH:MM:SS [<pid>] ".
std::string StampLines(const std::string& lines, const platform::LocalTime& time,
                       uint32_t processId);

// The line, without its "-- " mark, that says that the log file cannot be written and why.
WString CannotWriteLogText(const WString& path, const platform::SystemError& error);
