#pragma once

// Natively: a run whose log file, on a share that answers slowly, takes seconds to open, so that
// a case can act while the run is still starting. The slow share is a library preloaded into the
// helper (tests/e2e/shim/slow_open.c).

#include <chrono>
#include <string>

#include "harness.h"

namespace e2e {

class SlowLogFile {
 public:
  // Installs the converter with the session's script, and settings whose LogFile is the slow
  // file.
  SlowLogFile(Sandbox& sandbox, const std::string& sessionName, const std::string& script);

  // The helper's environment on top of options: the library that holds up the log file's open
  // for three seconds.
  RunOptions Options(RunOptions options = {}) const;

  // The helper whose open of the log file is being held up; 0 when none began within the limit.
  int HelperInOpen(std::chrono::seconds limit) const;

  const std::string& Log() const { return m_log; }

 private:
  std::string m_log;
  std::string m_started;
};

}  // namespace e2e
