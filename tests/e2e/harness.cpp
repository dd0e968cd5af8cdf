#include "harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "log_stamp.h"

extern char** environ;

namespace fs = std::filesystem;

namespace e2e {

const char kLetHelperRead[] = "pause 1000\n";

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kNativeBin[] = TAVRENWICK_NATIVE_DIR;
const char kBuildsDir[] = TAVRENWICK_BUILDS_DIR;
const char kSourceDir[] = TAVRENWICK_SOURCE_DIR;
const char kWorkDir[] = TAVRENWICK_E2E_WORK_DIR;

// Limits for the small commands around a run (tmux, reg import, copying).
constexpr seconds kToolLimit{30};
// Wine's first start in a new prefix sets the prefix up, which takes far longer than any later
// start.
constexpr seconds kWineToolLimit{150};
// How long a Wine case may wait for another one to give the prefix back. ctest already lets
// only one Wine case run at a time (RESOURCE_LOCK), so within one ctest the lock is always
// free; it guards against a second ctest on the same tree.
constexpr seconds kLockLimit{170};

// Every case is a process of its own that ctest ends at TAVRENWICK_CASE_LIMIT seconds. Each wait
// below is cut to what is left of that, less a margin for the case to report and clean up, so
// that a case that waits too long fails with its own message instead of being killed silently.
const Clock::time_point g_caseStart = Clock::now();
constexpr seconds kCaseLimit{TAVRENWICK_CASE_LIMIT};
constexpr seconds kCaseMargin{20};

seconds WithinCase(seconds limit) {
  const auto left =
      std::chrono::duration_cast<seconds>(g_caseStart + kCaseLimit - kCaseMargin - Clock::now());
  return std::max(seconds(1), std::min(limit, left));
}

std::string NativeBuildDir() { return fs::path(kNativeBin).parent_path().string(); }

// The Windows build that this host can run, as scripts/windows-host decides for the test
// command, the demo and the bench alike: win32 where the 32-bit Wine loader starts, win64
// where it cannot (or where TAVRENWICK_FORCE_WIN64 asks for it).
struct WindowsHost {
  std::string build;
  std::string reason;
};

const WindowsHost& Host() {
  static const WindowsHost host = [] {
    WindowsHost found;
    const std::string command = "'" + std::string(kSourceDir) + "/scripts/windows-host'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe != nullptr) {
      char line[512];
      while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text = line;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        if (text.rfind("TW_WINDOWS_BUILD=", 0) == 0) found.build = text.substr(17);
        if (text.rfind("TW_WINDOWS_REASON=", 0) == 0) {
          // The value is quoted for the shell, with a backslash before each blank.
          for (char c : text.substr(18)) {
            if (c != '\\') found.reason.push_back(c);
          }
        }
      }
      ::pclose(pipe);
    }
    if (found.build != "win32" && found.build != "win64") {
      ADD_FAILURE() << "scripts/windows-host did not say which Windows build to run";
      found.build = "win32";
    }
    return found;
  }();
  return host;
}

std::string WindowsBin() { return std::string(kBuildsDir) + "/" + Host().build + "/bin"; }
std::string Wine() { return std::string(kSourceDir) + "/scripts/wine"; }
// One prefix per Windows build: a prefix that the 64-bit loader alone made lacks the 32-bit
// half that the i686 build needs.
std::string WinePrefix() { return NativeBuildDir() + "/e2e-wineprefix-" + Host().build; }

// Ends the tmux servers that cases before this one left behind: a server is named after the case
// that made it, and one whose case no longer runs has no reader. Servers of cases still running
// (ctest runs two at once) are left alone.
void EndStaleTerminals() {
  const char* tmpdir = std::getenv("TMUX_TMPDIR");
  const std::string dir = std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") +
                          "/tmux-" + std::to_string(::getuid());
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("tw-e2e-", 0) != 0) continue;
    const long pid = std::strtol(name.c_str() + 7, nullptr, 10);
    if (pid <= 0 || pid == ::getpid() || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH)
      continue;
    const std::string kill = "tmux -L '" + name + "' kill-server >/dev/null 2>&1";
    if (std::system(kill.c_str()) == -1) continue;
    fs::remove(entry.path(), error);
  }
}

std::string HelperProgram(Build build) {
  return build == Build::Native ? std::string(kNativeBin) + "/Tavrenwick_Cons"
                                : WindowsBin() + "/Tavrenwick_Cons.exe";
}

std::string ConverterProgram(Build build) {
  return build == Build::Native ? std::string(kNativeBin) + "/Tavrenwick"
                                : WindowsBin() + "/Tavrenwick.exe";
}

// What one command did.
struct Done {
  bool finished = false;
  int code = -1;  // as a shell sees it; 128 + the signal for a process ended by one
  std::string out;
  std::string err;
};

struct Command {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;  // the whole environment
  std::string cwd;
  std::string stdoutFile;  // captured into Done::out when empty
  seconds limit{30};
  std::vector<int> closedDescriptors;  // closed just before the exec
  std::vector<int> ignoredSignals;     // ignored from the exec on
};

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** p = environ; *p != nullptr; ++p) {
    const std::string entry = *p;
    const size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// Reads what is there on fd without blocking, appending it to out; false at its end.
bool Drain(int fd, std::string& out) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return false;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

// Runs a command in a process group of its own and waits for it within its limit. A command
// that overruns it is killed with its whole group, which holds only what this call started.
Done Execute(const Command& command) {
  Done done;
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return done;
  if (command.stdoutFile.empty() && ::pipe2(outPipe, O_CLOEXEC) != 0) return done;

  std::vector<std::string> envEntries;
  for (const auto& [key, value] : command.env) envEntries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envEntries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = command.argv;
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid < 0) return done;
  if (pid == 0) {
    ::setpgid(0, 0);
    if (!command.cwd.empty() && ::chdir(command.cwd.c_str()) != 0) ::_exit(126);
    const int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, STDIN_FILENO);
    int out = outPipe[1];
    if (!command.stdoutFile.empty()) {
      out = ::open(command.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0) ::_exit(126);
    }
    ::dup2(out, STDOUT_FILENO);
    ::dup2(errPipe[1], STDERR_FILENO);
    // The test program may have signals blocked or ignored; the command starts as a shell
    // would start it.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
    for (int s : command.ignoredSignals) ::signal(s, SIG_IGN);
    for (int fd : command.closedDescriptors) ::close(fd);
    ::execvpe(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  ::close(errPipe[1]);
  for (int fd : {outPipe[0], errPipe[0]}) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }

  const auto deadline = Clock::now() + WithinCase(command.limit);
  int status = 0;
  bool reaped = false;
  bool outOpen = outPipe[0] >= 0;
  bool errOpen = true;
  while (Clock::now() < deadline) {
    if (outOpen) outOpen = Drain(outPipe[0], done.out);
    if (errOpen) errOpen = Drain(errPipe[0], done.err);
    if (!reaped) {
      const pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) reaped = true;
    }
    // A process that left the pipes open in a child of its own (the Wine server, for one)
    // is done once it has ended itself.
    if (reaped) break;
    std::this_thread::sleep_for(milliseconds(20));
  }
  if (!reaped) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  } else {
    done.finished = true;
    if (WIFEXITED(status)) done.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) done.code = 128 + WTERMSIG(status);
  }
  if (outOpen) Drain(outPipe[0], done.out);
  if (errOpen) Drain(errPipe[0], done.err);
  if (outPipe[0] >= 0) ::close(outPipe[0]);
  ::close(errPipe[0]);
  return done;
}

std::string SafeName(const std::string& text) {
  std::string out;
  for (char c : text) out += (std::isalnum(static_cast<unsigned char>(c)) || c == '.') ? c : '_';
  return out;
}

std::string ToBackslashes(const std::string& path) {
  std::string out = path;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

// The name of a session's script: every character outside [A-Za-z0-9 _.-] as %XX per byte of
// its UTF-8 form.
std::string EncodeSessionName(const std::string& name) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == ' ' || c == '_' || c == '.' || c == '-') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

// UTF-8 to UTF-16LE with the byte order mark, the form in which Wine's reg import takes any
// text.
std::string Utf16LeWithBom(const std::string& utf8) {
  std::u16string units;
  for (size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    uint32_t cp = b;
    size_t len = 1;
    if (b >= 0xF0) {
      cp = b & 0x07;
      len = 4;
    } else if (b >= 0xE0) {
      cp = b & 0x0F;
      len = 3;
    } else if (b >= 0xC0) {
      cp = b & 0x1F;
      len = 2;
    }
    for (size_t k = 1; k < len && i + k < utf8.size(); ++k) {
      cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units += static_cast<char16_t>(0xD800 + (cp >> 10));
      units += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      units += static_cast<char16_t>(cp);
    }
  }
  std::string bytes = "\xFF\xFE";
  for (char16_t u : units) {
    bytes += static_cast<char>(u & 0xFF);
    bytes += static_cast<char>(u >> 8);
  }
  return bytes;
}

std::string RegFile(const Settings& settings, bool clearFirst) {
  std::ostringstream reg;
  reg << "Windows Registry Editor Version 5.00\r\n\r\n";
  // The whole of the maker's key goes first, so that nothing of an earlier case is left.
  if (clearFirst) reg << "[-HKEY_CURRENT_USER\\Software\\Corvantic]\r\n\r\n";
  if (settings.homeDir) {
    reg << "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n"
        << "\"HomeDir\"=";
    if (settings.homeDirExpandable) {
      // The text's UTF-16LE bytes and its NUL, without the byte order mark.
      const std::string bytes = Utf16LeWithBom(*settings.homeDir).substr(2) + std::string(2, '\0');
      reg << "hex(2):";
      for (size_t i = 0; i < bytes.size(); ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(bytes[i]));
        reg << (i == 0 ? "" : ",") << hex;
      }
    } else {
      reg << RegString(*settings.homeDir);
    }
    reg << "\r\n\r\n";
  }
  const auto dword = [&reg](const char* name, const std::optional<uint32_t>& value) {
    if (!value) return;
    char number[16];
    std::snprintf(number, sizeof number, "%08x", *value);
    reg << "\"" << name << "\"=dword:" << number << "\r\n";
  };
  const char kSessionManager[] =
      "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager";
  if (settings.hideWindow || settings.maxRunSeconds || settings.maxQuietSeconds) {
    reg << kSessionManager << "]\r\n";
    dword("HideCommandLineWindow", settings.hideWindow);
    dword("MaxRunSeconds", settings.maxRunSeconds);
    dword("MaxQuietSeconds", settings.maxQuietSeconds);
    reg << "\r\n";
  }
  if (settings.sessionLimits) {
    reg << kSessionManager << "\\Sessions\\" << settings.sessionLimits->sessionName << "]\r\n";
    dword("MaxRunSeconds", settings.sessionLimits->maxRunSeconds);
    dword("MaxQuietSeconds", settings.sessionLimits->maxQuietSeconds);
    reg << "\r\n";
  }
  // A key may be given more than once; its values add up, as an import adds them.
  if (settings.singleInstance) {
    reg << kSessionManager << "]\r\n";
    dword("SingleInstance", settings.singleInstance);
    reg << "\r\n";
  }
  if (settings.sessionSingleInstance) {
    reg << kSessionManager << "\\Sessions\\" << settings.sessionSingleInstance->sessionName
        << "]\r\n";
    dword("SingleInstance", settings.sessionSingleInstance->value);
    reg << "\r\n";
  }
  if (settings.logFile) {
    reg << LogFileSetting(*settings.logFile);
  }
  reg << settings.rawLines;
  return reg.str();
}

std::atomic<int> g_sandboxes{0};

void Interrupted(int) {}

// Takes the exclusive lock of the file, waiting at most the limit. The wait is the system's own
// blocking one, so that waiters take their turns as the system queues them, not by who happens
// to ask again at the right moment. Once the limit is over, a thread of its own interrupts the
// blocked call with a signal, again and again until the waiter has seen it: one that came just
// before the call blocked would be lost.
bool AcquireWithin(int fd, seconds limit) {
  struct sigaction interrupt {};
  interrupt.sa_handler = Interrupted;
  sigemptyset(&interrupt.sa_mask);
  // No SA_RESTART: the signal ends the blocked call with EINTR. The handler stays installed,
  // so that a signal still on its way when the wait is over does no harm.
  interrupt.sa_flags = 0;
  if (::sigaction(SIGALRM, &interrupt, nullptr) != 0) return false;
  std::mutex mutex;
  std::condition_variable over;
  bool finished = false;
  bool overdue = false;
  const pthread_t waiter = ::pthread_self();
  std::thread timer([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (over.wait_for(lock, limit, [&] { return finished; })) return;
    overdue = true;
    while (!over.wait_for(lock, milliseconds(100), [&] { return finished; })) {
      ::pthread_kill(waiter, SIGALRM);
    }
  });
  int result = -1;
  for (;;) {
    result = ::flock(fd, LOCK_EX);
    if (result == 0 || errno != EINTR) break;
    std::lock_guard<std::mutex> lock(mutex);
    if (overdue) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    finished = true;
  }
  over.notify_all();
  timer.join();
  return result == 0;
}

// The sanitized builds run these cases too; a report fails the case even where the exit code
// happens to be the expected one.
void ExpectNoSanitizerReport(const std::string& errors) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                           "UndefinedBehaviorSanitizer", "runtime error:"}) {
    EXPECT_EQ(errors.find(mark), std::string::npos) << "standard error:\n" << errors;
  }
}

std::string Tail(const std::string& text, size_t count = 2000) {
  return text.size() <= count ? text : text.substr(text.size() - count);
}

}  // namespace

std::string RegString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string LogFileSetting(const std::string& path) {
  return "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager]\r\n\"LogFile\"=" +
         RegString(path) + "\r\n\r\n";
}

std::string ShellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string BuildName(Build build) { return build == Build::Native ? "Native" : "Win32"; }

std::string BuildParamName(const ::testing::TestParamInfo<Build>& info) {
  return BuildName(info.param);
}

void PrintTo(Build build, std::ostream* out) { *out << BuildName(build); }

std::string ConverterFileName(Build build) {
  return build == Build::Native ? "Tavrenwick" : "Tavrenwick.exe";
}

std::chrono::milliseconds StopGrace(Build build) {
  // The twenty seconds are the users' promise, written here and not taken from the helper's
  // code, so that a helper that changes its grace fails. Only a native sanitizer build, which
  // is never shipped, is given a shorter one by the build.
#ifdef TAVRENWICK_STOP_GRACE_MILLISECONDS
  if (build == Build::Native) return std::chrono::milliseconds(TAVRENWICK_STOP_GRACE_MILLISECONDS);
#else
  static_cast<void>(build);
#endif
  return std::chrono::seconds(20);
}

std::chrono::seconds RunLimit(Build build) {
  return build == Build::Native ? seconds(60) : seconds(120);
}

bool ReadFile(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  content = buffer.str();
  return true;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string LogText(Build build, const std::vector<std::string>& lines) {
  const std::string eol = build == Build::Win32 ? "\r\n" : "\n";
  std::string text;
  for (const std::string& line : lines) text += line + eol;
  return text;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> Unstamped(const std::string& content, std::vector<long>* processIds) {
  std::vector<std::string> lines;
  for (const std::string& line : SplitLines(content)) {
    const log_stamp::Unstamped split = log_stamp::Split(line);
    EXPECT_GE(split.processId, 0) << "a line without its time and process id: " << line;
    lines.push_back(split.text);
    if (processIds != nullptr) processIds->push_back(split.processId);
  }
  return lines;
}

std::vector<std::string> Trimmed(const std::vector<std::string>& rows) {
  std::vector<std::string> out;
  for (std::string row : rows) {
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out.push_back(row);
  }
  return out;
}

OwnHome RunWithOwnHome(const std::string& home, const std::string& umask) {
  const passwd* root = ::getpwuid(0);
  if (root == nullptr) return OwnHome();
  OwnHome own;
  own.seenAs = root->pw_dir;
  own.launcher = {"unshare",
                  "--user",
                  "--map-root-user",
                  "--mount",
                  "sh",
                  "-c",
                  "mount --bind \"$1\" \"$2\" && umask \"$3\" && shift 3 && exec \"$@\"",
                  "sh",
                  home,
                  own.seenAs,
                  umask};
  std::string probe;
  for (const std::string& word : own.launcher) probe += "'" + word + "' ";
  if (std::system((probe + "true >/dev/null 2>&1").c_str()) != 0) return OwnHome();
  return own;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Record

std::vector<std::string> Record::All(const std::string& key) const {
  std::vector<std::string> values;
  for (const auto& [k, v] : entries) {
    if (k == key) values.push_back(v);
  }
  return values;
}

std::string Record::One(const std::string& key) const {
  const std::vector<std::string> values = All(key);
  EXPECT_EQ(values.size(), 1u) << "record entries \"" << key << "\" in:\n" << Dump();
  return values.size() == 1 ? values[0] : std::string();
}

std::vector<std::string> Record::Arguments() const {
  std::vector<std::string> args;
  for (const std::string& value : All("arg")) {
    const size_t blank = value.find(' ');
    const std::string index = value.substr(0, blank);
    const size_t i = static_cast<size_t>(std::stoul(index));
    if (args.size() <= i) args.resize(i + 1);
    args[i] = blank == std::string::npos ? std::string() : value.substr(blank + 1);
  }
  return args;
}

std::string Record::Dump() const {
  std::string out;
  for (const auto& [k, v] : entries) out += k + " " + v + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------
// Terminal

Terminal::Terminal(const std::string& socketName, const std::string& exitFile,
                   const std::string& errorFile, Build build, std::function<void()> onAbandon)
    : m_socket(socketName),
      m_exitFile(exitFile),
      m_errorFile(errorFile),
      m_build(build),
      m_onAbandon(std::move(onAbandon)) {}

Terminal::~Terminal() {
  const bool abandoned = ExitCode() < 0;
  // A failed case shows what the pane ended with, whatever its own messages printed: the exit
  // code, the screen and what went to standard error (where Wine says why a program did not
  // start). A failure that comes once in many runs can then be read from the log alone.
  if (::testing::Test::HasFailure()) {
    std::printf("The terminal's run: exit code %d, title \"%s\"\n%s\nstandard error:\n%s\n",
                ExitCode(), Title().c_str(), ScreenDump().c_str(), Tail(Errors()).c_str());
  }
  std::string socketPath = Tmux({"display-message", "-p", "#{socket_path}"});
  while (!socketPath.empty() && socketPath.back() == '\n') socketPath.pop_back();
  // The server is this case's own; ending it ends the pane and whatever still runs in it. Its
  // socket file stays behind and goes too.
  Tmux({"kill-server"});
  if (!socketPath.empty()) ::unlink(socketPath.c_str());
  if (abandoned && m_onAbandon) m_onAbandon();
}

std::string Terminal::Tmux(const std::vector<std::string>& args) const {
  Command command;
  command.argv = {"tmux", "-L", m_socket};
  command.argv.insert(command.argv.end(), args.begin(), args.end());
  command.env = CurrentEnvironment();
  command.limit = kToolLimit;
  const Done done = Execute(command);
  return done.out;
}

bool Terminal::WaitForExit(std::chrono::seconds limit) {
  const auto deadline = Clock::now() + WithinCase(limit);
  while (Clock::now() < deadline) {
    if (ExitCode() >= 0) {
      ExpectNoSanitizerReport(Errors());
      return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

std::string Terminal::Errors() const {
  std::string errors;
  ReadFile(m_errorFile, errors);
  return errors;
}

int Terminal::ExitCode() const {
  std::string content;
  if (!ReadFile(m_exitFile, content) || content.empty()) return -1;
  return std::atoi(content.c_str());
}

std::vector<std::string> Terminal::Rows(bool escapes) const {
  std::vector<std::string> args = {"capture-pane", "-p", "-N", "-t", "e2e"};
  if (escapes) args.push_back("-e");
  std::vector<std::string> rows = SplitLines(Tmux(args));
  return rows;
}

std::pair<int, int> Terminal::Cursor() const {
  const std::string text = Tmux({"display-message", "-p", "-t", "e2e", "#{cursor_x} #{cursor_y}"});
  int x = -1;
  int y = -1;
  std::istringstream in(text);
  in >> x >> y;
  return {x, y};
}

std::string Terminal::Title() const {
  std::string title = Tmux({"display-message", "-p", "-t", "e2e", "#{pane_title}"});
  while (!title.empty() && (title.back() == '\n' || title.back() == '\r')) title.pop_back();
  return title;
}

void Terminal::PressCtrlC() const { Tmux({"send-keys", "-t", "e2e", "C-c"}); }

void Terminal::HangUp() const { Tmux({"kill-server"}); }

bool Terminal::WaitForText(const std::string& needle, std::chrono::seconds limit) const {
  const auto deadline = Clock::now() + WithinCase(limit);
  while (Clock::now() < deadline) {
    for (const std::string& row : Rows()) {
      if (row.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(milliseconds(100));
  }
  return false;
}

std::string Terminal::ScreenDump() const {
  std::string out = "screen (" + BuildName(m_build) + "):\n";
  int n = 0;
  for (const std::string& row : Rows()) {
    char label[16];
    std::snprintf(label, sizeof label, "%2d|", n++);
    out += label + row + "|\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Sandbox

Sandbox::Sandbox(Build build) : m_build(build) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                     : std::string("e2e");
  // A blank in every case's folder, so that every path the helper builds has to survive one.
  m_root = std::string(kWorkDir) + "/" + SafeName(name) + " " + std::to_string(::getpid()) + "-" +
           std::to_string(g_sandboxes++);
  std::error_code ignored;
  fs::remove_all(m_root, ignored);
  fs::create_directories(m_root);
  m_recordFile = m_root + "/record.txt";
  m_readyFile = m_root + "/ready.txt";
  static const bool cleaned = (EndStaleTerminals(), true);
  (void)cleaned;

  if (::access(HelperProgram(build).c_str(), R_OK) != 0) {
    ADD_FAILURE() << "the helper is not built: " << HelperProgram(build);
  }
  if (build == Build::Win32) LockWinePrefix();
}

Sandbox::~Sandbox() {
  if (m_lockFd >= 0) ::close(m_lockFd);
  // A failed case keeps its folder, with the record and the scripts, for a look afterwards.
  if (!::testing::Test::HasFailure()) {
    std::error_code ignored;
    fs::remove_all(m_root, ignored);
  } else {
    std::printf("The case's files are kept in: %s\n", m_root.c_str());
  }
}

void Sandbox::LockWinePrefix() {
  fs::create_directories(NativeBuildDir());
  const std::string lockPath = WinePrefix() + ".lock";
  m_lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(m_lockFd, 0) << "cannot open " << lockPath << ": " << std::strerror(errno);
  if (!AcquireWithin(m_lockFd, WithinCase(kLockLimit))) {
    ::close(m_lockFd);
    m_lockFd = -1;
    FAIL() << "another Wine case kept the prefix for too long (a second test run on this tree?)";
  }
  std::printf("%s (%s)\n", Host().reason.c_str(), HelperProgram(m_build).c_str());
  // With the prefix to itself, the case makes it if it is not whole yet: the first case of a
  // run, or the next one after a run that was killed while it made the prefix.
  Command command;
  command.argv = {Wine(), "--prefix", WinePrefix()};
  command.env = CurrentEnvironment();
  command.limit = kWineToolLimit;
  const Done done = Execute(command);
  ASSERT_TRUE(done.finished && done.code == 0)
      << "cannot make the Wine prefix " << WinePrefix() << ":\n"
      << done.out << done.err;
}

void Sandbox::EndCaseOnFatalFailure() const {
  // A fatal failure in a step before the run (the prefix's lock, the settings) returns from
  // that step only. Running the helper anyway would test it with another case's settings, or
  // beside another case in the same prefix, and bury the first failure under follow-on ones.
  // GoogleTest ends a case on an exception and reports it with the case.
  if (::testing::Test::HasFatalFailure()) {
    throw std::runtime_error("the case cannot go on after the failure above");
  }
}

std::string Sandbox::InstallConverter(const std::string& relative) {
  const std::string home = m_root + "/" + relative;
  fs::create_directories(home + "/sessions");
  const std::string program = ConverterProgram(m_build);
  std::error_code error;
  fs::copy_file(program, home + "/" + ConverterFileName(m_build),
                fs::copy_options::overwrite_existing, error);
  EXPECT_FALSE(error) << "cannot copy the converter " << program << ": " << error.message()
                      << " (is it built?)";
  return home;
}

void Sandbox::AddSession(const std::string& home, const std::string& sessionName,
                         const std::string& script) {
  WriteFile(home + "/sessions/" + EncodeSessionName(sessionName) + ".tws", script);
}

std::string Sandbox::SettingPath(const std::string& unixDir, bool trailingSeparator) const {
  if (m_build == Build::Native) return unixDir + (trailingSeparator ? "/" : "");
  return ProgramPath(unixDir) + (trailingSeparator ? "\\" : "");
}

std::string Sandbox::ProgramPath(const std::string& unixPath) const {
  if (m_build == Build::Native) return unixPath;
  // Wine's drive Z: is the root of the file system.
  return "Z:" + ToBackslashes(unixPath);
}

std::string Sandbox::FromProgramPath(const std::string& programPath) const {
  if (m_build == Build::Native) return programPath;
  std::string path = programPath;
  if (path.size() >= 2 && (path[0] == 'Z' || path[0] == 'z') && path[1] == ':')
    path = path.substr(2);
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

std::string Sandbox::SettingsFile() const { return m_root + "/config/Corvantic/HKCU.reg"; }

void Sandbox::WriteSettings(const Settings& settings) {
  if (m_build == Build::Native) {
    fs::create_directories(fs::path(SettingsFile()).parent_path());
    WriteFile(SettingsFile(), Utf16LeWithBom(RegFile(settings, false)));
    return;
  }
  const std::string file = m_root + "/settings.reg";
  WriteFile(file, Utf16LeWithBom(RegFile(settings, true)));
  Command command;
  command.argv = {Wine(), "reg", "import", ProgramPath(file)};
  command.env = Environment(RunOptions{});
  command.cwd = m_root;
  command.limit = kWineToolLimit;
  const Done done = Execute(command);
  ASSERT_TRUE(done.finished) << "wine reg import did not end";
  ASSERT_EQ(done.code, 0) << "wine reg import failed:\n" << done.out << done.err;
}

std::string Sandbox::SetUpSession(const std::string& sessionName, const std::string& script) {
  const std::string home = InstallConverter();
  AddSession(home, sessionName, script);
  Settings settings;
  settings.homeDir = SettingPath(home);
  WriteSettings(settings);
  return home;
}

std::map<std::string, std::string> Sandbox::Environment(const RunOptions& options) const {
  std::map<std::string, std::string> env = CurrentEnvironment();
  for (const char* key : {"TAVRENWICK_RECORD", "TAVRENWICK_READY", "XDG_CONFIG_HOME", "DISPLAY",
                          "WAYLAND_DISPLAY", "WINEPREFIX", "WINEDEBUG", "WINEDLLOVERRIDES"}) {
    env.erase(key);
  }
  if (options.record) env["TAVRENWICK_RECORD"] = ProgramPath(m_recordFile);
  env["TAVRENWICK_READY"] = ProgramPath(m_readyFile);
  if (m_build == Build::Native) {
    env["XDG_CONFIG_HOME"] = m_root + "/config";
  } else {
    env["WINEPREFIX"] = WinePrefix();
    env["WINEDEBUG"] = "-all";
    // No browser or runtime engine is to be offered when the prefix is made.
    env["WINEDLLOVERRIDES"] = "mscoree,mshtml=";
  }
  for (const auto& [key, value] : options.environment) env[key] = value;
  return env;
}

std::vector<std::string> Sandbox::HelperCommand(const std::vector<std::string>& args,
                                                const RunOptions& options) {
  // Every run of the helper, the harness's own and those that cases start themselves, comes
  // through here.
  EndCaseOnFatalFailure();
  std::string helper = HelperProgram(m_build);
  if (!options.helperDir.empty()) {
    fs::create_directories(options.helperDir);
    const std::string copy = options.helperDir + "/" + fs::path(helper).filename().string();
    std::error_code error;
    fs::copy_file(helper, copy, fs::copy_options::overwrite_existing, error);
    EXPECT_FALSE(error) << "cannot copy the helper: " << error.message();
    helper = copy;
  }
  std::vector<std::string> argv = options.launcher;
  if (m_build == Build::Win32) argv.push_back(Wine());
  argv.push_back(helper);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string StartedLine(const std::string& sessionName) {
  return "-- Session \"" + sessionName + "\" started YYYY-MM-DD HH:MM:SS.";
}

std::string EndedLine(int64_t code, bool stopped) {
  return "-- Exit code " + std::to_string(code) + " after H:MM:SS" +
         (stopped ? ", after a stop." : ".");
}

namespace {
std::string GraceInWords(Build build) {
  const auto whole = (StopGrace(build).count() + 999) / 1000;
  return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
}
}  // namespace

std::string StopRequestedLine(Build build) {
  return "-- Stop requested: the converter has " + GraceInWords(build) + " to finish.";
}

std::string TerminatingLine(Build build) {
  return "-- The converter did not finish within " + GraceInWords(build) + ": terminating it.";
}

const std::regex kStartedPattern(R"((-- Session ".*" started )\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.)");
const std::regex kEndedPattern(
    R"((-- Exit code -?\d+ after )\d+:[0-5]\d:[0-5]\d(\.|, after a stop\.))");

std::string MaskRunTimes(const std::string& log) {
  // Every other byte stays as it is, line ends included.
  static const std::regex started(
      R"((-- Session "[^\r\n]*" started )\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.)");
  static const std::regex ended(
      R"((-- Exit code -?\d+ after )\d+:[0-5]\d:[0-5]\d(\.|, after a stop\.))");
  return std::regex_replace(std::regex_replace(log, started, "$1YYYY-MM-DD HH:MM:SS."), ended,
                            "$1H:MM:SS$2");
}

int64_t LoggedCode(Build build, int64_t code) {
  return build == Build::Win32 ? static_cast<int32_t>(code & 0xFFFFFFFF) : code & 0xFF;
}

Outcome Sandbox::RunRedirected(const std::vector<std::string>& args, const RunOptions& options) {
  Outcome outcome = RunCommandRedirected(HelperCommand(args, options), options);
  outcome.log = outcome.output;
  // A run's first line follows the banner and its last line ends the log. Where they stand,
  // they are checked here and left out of the output, so that a case sees the run's own lines.
  const std::string lineEnd = m_build == Build::Win32 ? "\r\n" : "\n";
  const size_t startedAt = outcome.output.find(lineEnd);
  if (startedAt == std::string::npos) return outcome;
  const size_t startedEnd = outcome.output.find(lineEnd, startedAt + lineEnd.size());
  if (startedEnd == std::string::npos) return outcome;
  const std::string started =
      outcome.output.substr(startedAt + lineEnd.size(), startedEnd - startedAt - lineEnd.size());
  if (!std::regex_match(started, kStartedPattern)) return outcome;
  std::string rest = outcome.output.substr(startedEnd + lineEnd.size());
  const size_t lastStart = rest.size() < lineEnd.size()
                               ? std::string::npos
                               : rest.rfind(lineEnd, rest.size() - lineEnd.size() - 1);
  const size_t endedAt = lastStart == std::string::npos ? 0 : lastStart + lineEnd.size();
  const std::string ended = rest.substr(endedAt);
  std::smatch match;
  const std::regex codePattern(
      R"(-- Exit code (-?\d+) after \d+:[0-5]\d:[0-5]\d(\.|, after a stop\.)\r?\n)");
  EXPECT_TRUE(std::regex_match(ended, match, codePattern))
      << "a run that wrote its first line must end with its last one:\n"
      << outcome.output;
  if (match.empty()) return outcome;
  EXPECT_EQ(ShellCode(m_build, std::stoll(match[1].str())), outcome.exitCode)
      << "the last line names another code than the caller received:\n"
      << outcome.output;
  outcome.output = outcome.output.substr(0, startedAt + lineEnd.size()) + rest.substr(0, endedAt);
  return outcome;
}

Outcome Sandbox::RunCommandRedirected(const std::vector<std::string>& argv,
                                      const RunOptions& options) {
  Command command;
  command.argv = argv;
  if (!options.outputFilter.empty()) {
    // bash runs the pipeline and ends with the helper's own code.
    std::string line;
    for (const std::string& word : command.argv) line += ShellQuote(word) + " ";
    command.argv = {"/bin/bash", "-c",
                    line + "| " + options.outputFilter + "; exit \"${PIPESTATUS[0]}\""};
  }
  command.env = Environment(options);
  command.cwd = options.cwd.empty() ? m_root : options.cwd;
  command.stdoutFile = m_root + "/stdout.txt";
  command.limit = RunLimit(m_build);
  command.closedDescriptors = options.closedDescriptors;
  command.ignoredSignals = options.ignoredSignals;
  const Done done = Execute(command);
  Outcome outcome;
  outcome.finished = done.finished;
  outcome.exitCode = done.finished ? done.code : -1;
  ReadFile(command.stdoutFile, outcome.output);
  outcome.errors = done.err;
  ExpectNoSanitizerReport(done.err);
  EXPECT_TRUE(done.finished) << "the command did not end within " << command.limit.count()
                             << " s; its output so far:\n"
                             << outcome.output << "\nstandard error:\n"
                             << Tail(done.err);
  if (!done.finished) EndWineProcesses();
  return outcome;
}

std::vector<std::string> Sandbox::ProgramCommand(const std::vector<std::string>& argv) {
  // Whatever goes in front of the helper starts any other program of its build.
  std::vector<std::string> command = HelperCommand({}, RunOptions{});
  command.pop_back();
  command.insert(command.end(), argv.begin(), argv.end());
  return command;
}

std::unique_ptr<Terminal> Sandbox::StartInTerminal(const std::vector<std::string>& args,
                                                   const RunOptions& options) {
  const int n = m_terminals++;
  const std::string socket = "tw-e2e-" + std::to_string(::getpid()) + "-" +
                             std::to_string(g_sandboxes.load()) + "-" + std::to_string(n);
  const std::string exitFile = m_root + "/exit-" + std::to_string(n) + ".txt";
  const std::string errorFile = m_root + "/stderr-" + std::to_string(n) + ".txt";
  const std::string script = m_root + "/run-" + std::to_string(n) + ".sh";

  // The pane runs bash, which runs the helper as a person's shell would: in the terminal's
  // foreground, so that Ctrl+C reaches it. Without job control, bash waits for a program that
  // handles Ctrl+C itself and goes on when it ends, so the exit code lands in the file. The
  // pane then stays open, so that the screen can be read after the helper has ended.
  std::ostringstream body;
  body << "#!/bin/bash\n";
  const std::map<std::string, std::string> env = Environment(options);
  const std::map<std::string, std::string> current = CurrentEnvironment();
  for (const auto& [key, value] : current) {
    if (env.count(key) == 0) body << "unset " << key << "\n";
  }
  for (const auto& [key, value] : env) {
    auto it = current.find(key);
    if (it == current.end() || it->second != value) {
      body << "export " << key << "=" << ShellQuote(value) << "\n";
    }
  }
  // Should the case be killed while the helper still runs, the pane's server goes with it; its
  // hang-up reaches the helper as the close of a console would.
  body << "( while kill -0 " << ::getpid() << " 2>/dev/null; do sleep 1; done; tmux -L "
       << ShellQuote(socket) << " kill-server ) >/dev/null 2>&1 </dev/null &\n";
  body << "cd " << ShellQuote(options.cwd.empty() ? m_root : options.cwd) << " || exit 1\n";
  if (!options.terminalSetup.empty()) body << options.terminalSetup << "\n";
  for (const std::string& arg : HelperCommand(args, options)) body << ShellQuote(arg) << " ";
  // Standard error (Wine's remarks, a sanitizer's report) goes to a file, not onto the screen
  // under test.
  body << "2>" << ShellQuote(errorFile) << "\n";
  body << "code=$?\n";
  body << "echo $code > " << ShellQuote(exitFile + ".tmp") << "\n";
  body << "mv " << ShellQuote(exitFile + ".tmp") << " " << ShellQuote(exitFile) << "\n";
  // The pane stays for the screen to be read, but no longer than the case that reads it: a case
  // that ctest killed leaves no tmux server behind.
  body << "while kill -0 " << ::getpid() << " 2>/dev/null; do sleep 1; done\n";
  WriteFile(script, body.str());

  auto terminal = std::make_unique<Terminal>(socket, exitFile, errorFile, m_build,
                                             [this] { EndWineProcesses(); });
  Command command;
  command.argv = {"tmux", "-L", socket, "-f", "/dev/null", "new-session", "-d",  "-s",
                  "e2e",  "-x", "80",   "-y", "30",        "/bin/bash",   script};
  command.env = CurrentEnvironment();
  command.env.erase("TMUX");
  command.limit = kToolLimit;
  const Done done = Execute(command);
  EXPECT_TRUE(done.finished && done.code == 0) << "tmux did not start: " << done.err;
  return terminal;
}

Record Sandbox::ReadRecord() const {
  Record record;
  std::string content;
  if (!ReadFile(m_recordFile, content)) return record;
  for (const std::string& line : SplitLines(content)) {
    if (line.empty()) continue;
    const size_t blank = line.find(' ');
    if (blank == std::string::npos) {
      record.entries.emplace_back(line, "");
    } else {
      record.entries.emplace_back(line.substr(0, blank), line.substr(blank + 1));
    }
  }
  return record;
}

bool Sandbox::RecordExists() const { return ::access(m_recordFile.c_str(), F_OK) == 0; }

bool Sandbox::WaitForReady(std::chrono::seconds limit) const {
  const auto deadline = Clock::now() + WithinCase(limit);
  while (Clock::now() < deadline) {
    std::string content;
    if (ReadFile(m_readyFile, content) && content.find("ready") != std::string::npos) return true;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

void Sandbox::EndWineProcesses() const {
  if (m_build != Build::Win32) return;
  Command command;
  command.argv = {Wine(), "--server", "-k"};
  command.env = Environment(RunOptions{});
  command.limit = kToolLimit;
  Execute(command);
}

// ---------------------------------------------------------------------------------------------
// Processes of a case

namespace {

std::string ProcText(int pid, const char* what) {
  std::string content;
  ReadFile("/proc/" + std::to_string(pid) + "/" + what, content);
  return content;
}

// The state letter and the parent of a process from /proc/<pid>/stat; the command name in it
// stands in parentheses and may hold blanks, so the fields are read after its last ')'.
bool StatOf(int pid, char& state, int& parent) {
  const std::string stat = ProcText(pid, "stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  return static_cast<bool>(fields >> state >> parent);
}

}  // namespace

std::vector<int> Sandbox::RunningConverters(const std::string& home) const {
  const std::string program = ProgramPath(home + "/" + ConverterFileName(m_build));
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    const int pid = std::atoi(name.c_str());
    bool match = false;
    if (m_build == Build::Native) {
      std::error_code error;
      match = fs::read_symlink(entry.path() / "exe", error).string() == program;
    } else {
      match = ProcText(pid, "cmdline").compare(0, program.size(), program) == 0;
    }
    char state = '?';
    int parent = 0;
    if (match && StatOf(pid, state, parent) && state != 'Z' && state != 'X') found.push_back(pid);
  }
  return found;
}

bool Sandbox::WaitUntilNoConverterRuns(const std::string& home, std::chrono::seconds limit) const {
  const auto deadline = Clock::now() + limit;
  while (!RunningConverters(home).empty()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(50));
  }
  return true;
}

int Sandbox::HelperOfConverter() const {
  if (m_build != Build::Native) return -1;
  const std::vector<std::string> pids = ReadRecord().All("pid");
  if (pids.size() != 1) return -1;
  char state = '?';
  int parent = -1;
  return StatOf(std::atoi(pids[0].c_str()), state, parent) ? parent : -1;
}

bool Sandbox::KillHelperOutright() const {
  if (m_build == Build::Native) {
    const int helper = HelperOfConverter();
    return helper > 1 && ::kill(helper, SIGKILL) == 0;
  }
  Command command;
  command.argv = {Wine(), "taskkill", "/F", "/IM", "Tavrenwick_Cons.exe"};
  command.env = Environment(RunOptions{});
  command.limit = kWineToolLimit;
  const Done done = Execute(command);
  return done.finished && done.code == 0;
}

}  // namespace e2e
