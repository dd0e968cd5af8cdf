// HideCommandLineWindow as the user sees it: Wine's console in a window on a virtual X display,
// read with xdotool and xwininfo. A console that the helper shares with the command prompt that
// started it is the prompt's own: it is hidden for the run and shown again once the run is over.
// A console made for the helper alone is hidden and stays hidden until the helper ends with it.
// The Windows build only: natively a terminal has no window of the helper's to hide.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long the console window may take to appear, to go and to come back. Wine starts its
// console, its desktop and the X connection in that time, on a machine that may be busy.
constexpr seconds kWindowLimit{60};

// A process of the case's own, in a process group of its own, which goes with the object.
class Child {
 public:
  // outputFile takes standard output and standard error; passedFd, when not -1, becomes the
  // child's descriptor 3.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::string& outputFile, int passedFd = -1) {
    std::vector<char*> args;
    for (const std::string& word : argv) args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> entries;
    for (const auto& [key, value] : env) entries.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (const std::string& entry : entries) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (passedFd >= 0) posix_spawn_file_actions_adddup2(&actions, passedFd, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int spawned =
        ::posix_spawnp(&m_pid, args[0], &actions, &attributes, args.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      m_pid = -1;
      m_problem = argv[0] + ": " + std::strerror(spawned);
    }
  }

  ~Child() {
    if (!Running()) return;
    // Asked first, so that an X server takes its lock and socket away with it.
    ::kill(-m_pid, SIGTERM);
    if (WaitForExit(seconds(5))) return;
    ::kill(-m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Started() const { return m_pid > 0; }
  pid_t Pid() const { return m_pid; }
  const std::string& Problem() const { return m_problem; }

  bool Running() {
    if (m_pid <= 0 || m_ended) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) != m_pid) return true;
    m_ended = true;
    return false;
  }

  bool WaitForExit(seconds limit) {
    const auto end = Clock::now() + limit;
    while (Running()) {
      if (Clock::now() >= end) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }

 private:
  pid_t m_pid = -1;
  bool m_ended = false;
  std::string m_problem;
};

// An X server without a screen of its own, on the first display number that is free.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const std::string& logFile) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      m_problem = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    // Xvfb writes the number of the display it took to its descriptor 3, once it takes clients.
    m_server = std::make_unique<Child>(
        std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24",
                                 "-nolisten", "tcp"},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, logFile, fds[1]);
    ::close(fds[1]);
    if (!m_server->Started()) {
      m_problem = m_server->Problem();
      ::close(fds[0]);
      return;
    }
    // Should the case end without its objects going (a crash, or ctest's limit), the server goes
    // with it all the same.
    m_watcher = std::make_unique<Child>(
        std::vector<std::string>{"/bin/sh", "-c",
                                 "while kill -0 " + std::to_string(::getpid()) +
                                     " 2>/dev/null; do sleep 1; done; kill " +
                                     std::to_string(m_server->Pid())},
        std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}}, logFile);
    std::string number;
    const auto end = Clock::now() + seconds(30);
    while (number.find('\n') == std::string::npos && Clock::now() < end) {
      pollfd entry{fds[0], POLLIN, 0};
      if (::poll(&entry, 1, 100) <= 0) continue;
      char chunk[32];
      const ssize_t got = ::read(fds[0], chunk, sizeof chunk);
      if (got <= 0) break;
      number.append(chunk, static_cast<size_t>(got));
    }
    ::close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      std::string log;
      ReadFile(logFile, log);
      m_problem = "it named no display; its log:\n" + log;
      return;
    }
    m_name = ":" + number.substr(0, number.find('\n'));
  }

  bool Started() const { return !m_name.empty(); }
  const std::string& Name() const { return m_name; }
  const std::string& Problem() const { return m_problem; }

 private:
  std::unique_ptr<Child> m_server;
  std::unique_ptr<Child> m_watcher;
  std::string m_name;
  std::string m_problem;
};

bool WaitUntil(const std::function<bool()>& condition, seconds limit) {
  const auto end = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(100));
  }
  return true;
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class E2EConsoleWindow : public E2E {
 protected:
  void SetUp() override {
    E2E::SetUp();
    m_display = std::make_unique<VirtualDisplay>(sandbox->Root() + "/xvfb.log");
    if (!m_display->Started()) {
      GTEST_SKIP() << "Xvfb could not start, so there is no display for a console window: "
                   << m_display->Problem();
    }
    for (const char* tool : {"xdotool", "xwininfo"}) {
      ASSERT_EQ(std::system((std::string("command -v ") + tool + " >/dev/null").c_str()), 0)
          << tool << " is missing (scripts/setup installs it)";
    }
  }

  void TearDown() override {
    // Whatever still runs on the display goes before the display does, and the prefix's Wine
    // server with it, so that the cases after this one start theirs without a display again.
    m_console.reset();
    if (sandbox) sandbox->EndWineProcesses();
    m_display.reset();
    E2E::TearDown();
  }

  // The settings of every run here: the converter's home and the window to be hidden.
  void SetUpHiddenSession(const std::string& script) {
    const std::string home = sandbox->InstallConverter();
    sandbox->AddSession(home, "Orders", script);
    Settings settings;
    settings.homeDir = sandbox->SettingPath(home);
    settings.hideWindow = 1;
    sandbox->WriteSettings(settings);
  }

  // Starts Wine's console window on the display with the command line of a program of the
  // build, as a shortcut does.
  void StartConsole(const std::vector<std::string>& commandLine) {
    // The prefix's Wine server and desktop, which the settings' import started without a
    // display, would serve the console without one.
    sandbox->EndWineProcesses();
    RunOptions options;
    options.environment["TAVRENWICK_WINE_DISPLAY"] = m_display->Name();
    std::vector<std::string> programArgs = {"wineconsole"};
    programArgs.insert(programArgs.end(), commandLine.begin(), commandLine.end());
    m_console =
        std::make_unique<Child>(sandbox->ProgramCommand(programArgs), sandbox->Environment(options),
                                sandbox->Root() + "/wineconsole.log");
    ASSERT_TRUE(m_console->Started()) << m_console->Problem();
  }

  // What an X tool writes on the display; its complaints (a window already gone) are dropped.
  std::string XTool(const std::string& commandLine) const {
    std::string out;
    FILE* pipe =
        ::popen(("DISPLAY=" + m_display->Name() + " " + commandLine + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return out;
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    ::pclose(pipe);
    return out;
  }

  // The X window of the console, as its id; empty while there is none. The console's host also
  // owns a hidden input-method window of one pixel, which is not the console.
  std::string ConsoleWindow() const {
    const std::string ids = XTool("xdotool search --classname '^conhost\\.exe$'");
    for (const std::string& id : SplitLines(ids)) {
      if (id.empty()) continue;
      const std::string info = XTool("xwininfo -id " + id);
      if (!info.empty() && info.find("\"Default IME\"") == std::string::npos) return id;
    }
    return std::string();
  }

  // "IsViewable", "IsUnMapped" (hidden) or "IsUnviewable"; empty when the window is gone.
  std::string MapState(const std::string& window) const {
    const std::string info = XTool("xwininfo -id " + window);
    const std::string label = "Map State: ";
    const size_t at = info.find(label);
    if (at == std::string::npos) return std::string();
    const size_t end = info.find('\n', at);
    return info.substr(at + label.size(), end - at - label.size());
  }

  std::unique_ptr<VirtualDisplay> m_display;
  std::unique_ptr<Child> m_console;
};

// A Command Prompt window that runs a batch file, which starts the helper and goes on after it.
class E2ESharedConsoleWindow : public E2EConsoleWindow {
 protected:
  // Starts the prompt and gives its window once it is shown; the helper waits for Go.
  std::string StartPrompt() {
    // The prompt waits for the case before it starts the helper, and again before it ends, so
    // that the window can be read on both sides of the run; a case that went away without a
    // word leaves it waiting for a few minutes at most.
    const std::string helper =
        sandbox->ProgramPath(sandbox->HelperCommand({}, RunOptions{}).back());
    const std::vector<std::string> lines = {
        "@echo off",
        "set waited=0",
        ":before",
        "if exist \"" + sandbox->ProgramPath(GoFile()) + "\" goto run",
        "set /a waited+=1",
        "if %waited% GTR 300 goto end",
        "ping -n 2 127.0.0.1 >nul",
        "goto before",
        ":run",
        "\"" + helper + "\" \"/Session:Orders\"",
        // Not "%ERRORLEVEL%>": a digit right before ">" would name the stream to redirect.
        "echo code %ERRORLEVEL% end>\"" + sandbox->ProgramPath(ExitFile()) + "\"",
        "set waited=0",
        ":after",
        "if exist \"" + sandbox->ProgramPath(DoneFile()) + "\" goto end",
        "set /a waited+=1",
        "if %waited% GTR 300 goto end",
        "ping -n 2 127.0.0.1 >nul",
        "goto after",
        ":end",
    };
    std::string text;
    for (const std::string& line : lines) text += line + "\r\n";
    const std::string batch = sandbox->Root() + "/shared.cmd";
    WriteFile(batch, text);
    StartConsole({"cmd", "/c", sandbox->ProgramPath(batch)});
    std::string window;
    EXPECT_TRUE(WaitUntil([&] { return !(window = ConsoleWindow()).empty(); }, kWindowLimit))
        << "the prompt's console window never appeared";
    EXPECT_TRUE(WaitUntil([&] { return MapState(window) == "IsViewable"; }, kWindowLimit))
        << "the prompt's window is not shown before the run: " << MapState(window);
    return window;
  }

  void Go() const { WriteFile(GoFile(), ""); }
  bool HelperEnded() const { return FileExists(ExitFile()); }

  // The line the prompt writes with the helper's exit code, once the helper has ended.
  std::string ExitCodeLine() const {
    std::string code;
    EXPECT_TRUE(WaitUntil(
        [&] { return ReadFile(ExitFile(), code) && code.find('\n') != std::string::npos; },
        RunLimit(build())))
        << "the helper did not end";
    const std::vector<std::string> lines = SplitLines(code);
    return lines.empty() ? std::string() : lines.front();
  }

  void EndPrompt() {
    WriteFile(DoneFile(), "");
    EXPECT_TRUE(m_console->WaitForExit(kWindowLimit)) << "the prompt did not end";
  }

 private:
  // The files through which the case and the prompt tell each other that a step is done.
  std::string GoFile() const { return sandbox->Root() + "/go.txt"; }
  std::string ExitFile() const { return sandbox->Root() + "/exit.txt"; }
  std::string DoneFile() const { return sandbox->Root() + "/done.txt"; }
};

// Hidden while the run goes on and visible again afterwards.
TEST_P(E2ESharedConsoleWindow, ComesBackAfterTheRun) {
  SetUpHiddenSession("operation Working\npause 5000\nexit 3\n");
  const std::string window = StartPrompt();
  ASSERT_FALSE(HasFatalFailure() || window.empty());
  Go();
  ASSERT_TRUE(sandbox->WaitForReady(RunLimit(build()))) << "the converter never started";
  // The helper hid the window before it started the converter, which runs for five seconds.
  EXPECT_TRUE(WaitUntil([&] { return MapState(window) == "IsUnMapped"; }, seconds(4)))
      << "the window is not hidden during the run: " << MapState(window);
  EXPECT_FALSE(HelperEnded()) << "the run was over before the window was read";
  EXPECT_EQ(ExitCodeLine(), "code 3 end") << "the helper's exit code did not reach the prompt";
  EXPECT_TRUE(WaitUntil([&] { return MapState(window) == "IsViewable"; }, seconds(10)))
      << "the prompt's window was left hidden after the run: " << MapState(window);
  EndPrompt();
}

// A run that fails (here the converter cannot be started) gives the window back as well.
TEST_P(E2ESharedConsoleWindow, ComesBackAfterAFailedRun) {
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, "Orders", "exit 0\n");
  Settings settings;
  settings.homeDir = sandbox->SettingPath(sandbox->Root() + "/No Such Home");
  settings.hideWindow = 1;
  sandbox->WriteSettings(settings);
  const std::string window = StartPrompt();
  ASSERT_FALSE(HasFatalFailure() || window.empty());
  Go();
  EXPECT_EQ(ExitCodeLine(), "code -1 end") << "the run did not fail as it should";
  EXPECT_TRUE(WaitUntil([&] { return MapState(window) == "IsViewable"; }, seconds(10)))
      << "the prompt's window was left hidden after the failed run: " << MapState(window);
  EndPrompt();
}

// A console made for the helper alone, as a shortcut or a scheduled task makes one: its window
// is hidden and nothing shows it again, up to the helper's end, which closes the console.
TEST_P(E2EConsoleWindow, OwnConsoleStaysHiddenToTheEnd) {
  SetUpHiddenSession("operation Working\npause 3000\nexit 0\n");
  StartConsole(
      {sandbox->ProgramPath(sandbox->HelperCommand({}, RunOptions{}).back()), "/Session:Orders"});
  std::string window;
  ASSERT_TRUE(WaitUntil([&] { return !(window = ConsoleWindow()).empty(); }, kWindowLimit))
      << "the helper's console window never appeared";
  ASSERT_TRUE(sandbox->WaitForReady(RunLimit(build()))) << "the converter never started";
  EXPECT_TRUE(WaitUntil([&] { return MapState(window) == "IsUnMapped"; }, seconds(4)))
      << "the window is not hidden during the run: " << MapState(window);
  // From now on the window is hidden, or gone with the helper's end, and never shown.
  bool shownAgain = false;
  while (!shownAgain && m_console->Running()) {
    shownAgain = MapState(window) == "IsViewable";
    std::this_thread::sleep_for(milliseconds(100));
  }
  EXPECT_FALSE(shownAgain) << "the helper's own window was shown again before its end";
  EXPECT_TRUE(m_console->WaitForExit(RunLimit(build()))) << "the helper did not end";
}

INSTANTIATE_TEST_SUITE_P(, E2EConsoleWindow, ::testing::Values(Build::Win32), BuildParamName);
INSTANTIATE_TEST_SUITE_P(, E2ESharedConsoleWindow, ::testing::Values(Build::Win32), BuildParamName);

}  // namespace
}  // namespace e2e
