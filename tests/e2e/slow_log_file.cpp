/*
 * Sets up a session whose log file opens slowly and finds the process caught in that open. The
 * constructor writes the settings, a run is then started with what Options returns, and
 * HelperInOpen polls the marker file named there.
 */
#include "slow_log_file.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace e2e {

SlowLogFile::SlowLogFile(Sandbox& sandbox, const std::string& sessionName,
                         const std::string& script)
    : m_log(sandbox.Root() + "/logs/run.log"),
      m_started(sandbox.Root() + "/slow-open-started.txt") {
  std::filesystem::create_directories(sandbox.Root() + "/logs");
  const std::string home = sandbox.InstallConverter();
  sandbox.AddSession(home, sessionName, script);
  Settings settings;
  settings.homeDir = sandbox.SettingPath(home);
  settings.logFile = m_log;
  sandbox.WriteSettings(settings);
}

RunOptions SlowLogFile::Options(RunOptions options) const {
  options.environment["LD_PRELOAD"] = TAVRENWICK_SLOW_OPEN_SHIM;
  options.environment["TAVRENWICK_SLOW_OPEN_PATH"] = m_log;
  options.environment["TAVRENWICK_SLOW_OPEN_MILLISECONDS"] = "3000";
  options.environment["TAVRENWICK_SLOW_OPEN_STARTED"] = m_started;
  // AddressSanitizer wants its runtime first among the libraries, ahead of a preloaded one.
  const char* asan = std::getenv("ASAN_OPTIONS");
  // Options from the test's own environment are kept in front: "a=1" becomes
  // "a=1:verify_asan_link_order=0", and the later entry wins if both set the same flag.
  options.environment["ASAN_OPTIONS"] =
      (asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : std::string()) +
      "verify_asan_link_order=0";
  return options;
}

int SlowLogFile::HelperInOpen(std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::string content;
    // Without its final newline the id may be half written, such as "12" of "1234", so it is read
    // again.
    if (ReadFile(m_started, content) && !content.empty() && content.back() == '\n') {
      return std::atoi(content.c_str());
    }
    // Checked after the read, so even a limit of zero looks once.
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace e2e
