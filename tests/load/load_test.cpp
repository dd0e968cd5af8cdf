// Sessions back to back through the built helper, as a scheduler that runs it all day would:
// a third of them stopped with Ctrl+C at a random moment (seeded, so that a run can be
// repeated), the rest ending by themselves in assorted ways. Afterwards nothing of theirs may be
// left: no converter process, no socket or folder of a run, no descriptor handed on to a
// converter; every exit code is the converter's; and the helper's memory stays where it was.
//
// The helper is started here directly rather than through the harness's runner, because these
// cases watch it while it runs: its descriptors, its peak memory and its converter.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "harness.h"
#include "stop_command.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// The descriptor under which every helper of these cases inherits one more open file, as a
// helper started by a script or a scheduler may.
constexpr int kInheritedFd = 5;

// What a run that needs its pipes and its converter holds beyond standard input, output, error
// and what it inherited: the status pipe's listening socket and its connection, the wake that
// ends the listener's wait, the handle it waits on the converter with, its command pipe, and one
// socket being tried meanwhile. Anything above that is a descriptor left behind by a step of the
// run.
constexpr size_t kRunDescriptors = 6;

// ---------------------------------------------------------------------------------------------
// /proc

// A "Key:  value kB" line of /proc/<pid>/status, as a number; -1 when there is none.
long StatusNumber(pid_t pid, const std::string& key) {
  std::string status;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/status", status)) return -1;
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return -1;
  return std::strtol(status.c_str() + at + key.size() + 2, nullptr, 10);
}

// The targets of a process's open descriptors, by number.
std::map<int, std::string> Descriptors(pid_t pid) {
  std::map<int, std::string> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(dir.c_str());
  if (listing == nullptr) return fds;
  while (dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[PATH_MAX];
    const std::string link = dir + "/" + entry->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0) fds[std::atoi(entry->d_name)] = std::string(target, static_cast<size_t>(n));
  }
  ::closedir(listing);
  return fds;
}

std::vector<pid_t> AllProcesses() {
  std::vector<pid_t> pids;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return pids;
  while (dirent* entry = ::readdir(proc)) {
    const char first = entry->d_name[0];
    if (first >= '1' && first <= '9') pids.push_back(std::atoi(entry->d_name));
  }
  ::closedir(proc);
  return pids;
}

std::string CommandLineOf(pid_t pid) {
  std::string cmdline;
  ReadFile("/proc/" + std::to_string(pid) + "/cmdline", cmdline);
  return cmdline;
}

std::string ExecutableOf(pid_t pid) {
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

// The running processes of the converter copied to programPath: natively its executable is
// that file; under Wine every process runs Wine, and the converter's command line starts with
// its Windows path.
std::vector<pid_t> ConverterProcesses(Build build, const std::string& programPath) {
  std::vector<pid_t> found;
  for (pid_t pid : AllProcesses()) {
    const bool match = build == Build::Native
                           ? ExecutableOf(pid) == programPath
                           : CommandLineOf(pid).compare(0, programPath.size(), programPath) == 0;
    if (match) found.push_back(pid);
  }
  return found;
}

bool IsEmptyDirectory(const std::string& dir, std::string& listing) {
  std::error_code error;
  bool empty = true;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    empty = false;
    listing += entry.path().string() + "\n";
  }
  return empty && !error;
}

bool IsEmptyDirectory(const std::string& dir) {
  std::string listing;
  return IsEmptyDirectory(dir, listing);
}

bool HoldsSanitizerReport(const std::string& errors) {
  for (const char* mark : {"AddressSanitizer", "LeakSanitizer", "ThreadSanitizer",
                           "UndefinedBehaviorSanitizer", "runtime error:"}) {
    if (errors.find(mark) != std::string::npos) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// One helper run, started and watched here.

struct Watched {
  bool finished = false;
  int code = -1;             // as a shell sees it
  long peakKilobytes = -1;   // the helper's VmHWM, as last seen before its end
  bool stopSent = false;     // Ctrl+C went out
  // The most descriptors the helper held beyond 0, 1, 2 and the inherited one, and which.
  size_t mostRunDescriptors = 0;
  std::string mostDescriptorsHeld;
  std::set<pid_t> converters;       // the converter processes seen while the helper ran
  std::vector<std::string> faults;  // what went wrong on the way
};

struct Launch {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  std::string cwd;
  std::string stdoutFile;
  std::string stderrFile;
  std::string inheritedFile;  // opened as kInheritedFd, without close-on-exec
  // Ctrl+C: -1 for none, else the milliseconds after the run has begun.
  int stopAfterMs = -1;
  std::string readyFile;      // TAVRENWICK_READY of the run
  std::string converterPath;  // the converter as the build's programs name it
  std::chrono::seconds limit{60};
};

pid_t Spawn(const Launch& launch) {
  std::vector<std::string> envEntries;
  for (const auto& [key, value] : launch.env) envEntries.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : envEntries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = launch.argv;
  std::vector<char*> argv;
  for (std::string& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const pid_t pid = ::fork();
  if (pid != 0) {
    if (pid > 0) ::setpgid(pid, pid);
    return pid;
  }
  // A process group of its own, like a job that a terminal's Ctrl+C goes to.
  ::setpgid(0, 0);
  if (::chdir(launch.cwd.c_str()) != 0) ::_exit(126);
  const int in = ::open("/dev/null", O_RDONLY);
  const int out = ::open(launch.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int err = ::open(launch.stderrFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int extra = ::open(launch.inheritedFile.c_str(), O_RDONLY);
  if (in < 0 || out < 0 || err < 0 || extra < 0) ::_exit(126);
  ::dup2(in, STDIN_FILENO);
  ::dup2(out, STDOUT_FILENO);
  ::dup2(err, STDERR_FILENO);
  // dup2 leaves close-on-exec off on the copy: the helper inherits it.
  ::dup2(extra, kInheritedFd);
  // Nothing else: what this test program inherited itself (from the test runner, say) is not
  // the helper's to account for.
  for (int fd = STDERR_FILENO + 1; fd < kInheritedFd; ++fd) ::close(fd);
  ::close_range(kInheritedFd + 1, ~0u, 0);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int s : {SIGINT, SIGQUIT, SIGPIPE, SIGTERM, SIGHUP}) ::signal(s, SIG_DFL);
  ::execvpe(argv[0], argv.data(), envp.data());
  ::_exit(127);
}

Watched Watch(Build build, const Launch& launch) {
  Watched watched;
  const pid_t pid = Spawn(launch);
  if (pid < 0) {
    watched.faults.push_back(std::string("fork: ") + std::strerror(errno));
    return watched;
  }
  const std::string self = ExecutableOf(::getpid());
  const auto start = Clock::now();
  const auto deadline = start + launch.limit;
  std::optional<Clock::time_point> stopAt;
  auto lastConverterScan = Clock::time_point();
  int status = 0;
  for (;;) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) {
      watched.finished = true;
      break;
    }
    const auto now = Clock::now();
    if (now >= deadline) break;

    // The peak only grows; the last value seen is the run's peak, short of its last moments.
    const long peak = StatusNumber(pid, "VmHWM");
    if (peak > 0) watched.peakKilobytes = peak;

    // Until it has started the helper, the child is a copy of this program with its files.
    if (build == Build::Native && ExecutableOf(pid) != self) {
      size_t held = 0;
      std::string targets;
      for (const auto& [fd, target] : Descriptors(pid)) {
        if (fd <= STDERR_FILENO || fd == kInheritedFd) continue;
        ++held;
        targets += " " + std::to_string(fd) + "->" + target;
      }
      if (held > watched.mostRunDescriptors) {
        watched.mostRunDescriptors = held;
        watched.mostDescriptorsHeld = targets;
      }
    }
    // Often until the converter is found, then now and again.
    const auto scanEvery = watched.converters.empty() ? milliseconds(0) : milliseconds(100);
    if (now - lastConverterScan >= scanEvery) {
      lastConverterScan = now;
      for (pid_t converter : ConverterProcesses(build, launch.converterPath)) {
        watched.converters.insert(converter);
        // Under Wine the converter has them all; see E2EInheritance.
        if (build != Build::Native) continue;
        for (const auto& [fd, target] : Descriptors(converter)) {
          if (target == launch.inheritedFile) {
            watched.faults.push_back("the converter " + std::to_string(converter) +
                                     " holds the helper's inherited file as descriptor " +
                                     std::to_string(fd));
          }
        }
      }
    }

    if (launch.stopAfterMs >= 0 && !stopAt) {
      // The moment is counted from the start of the run: a Ctrl+C that comes before it is
      // handled, then cleared by the run as it starts, and stops nothing. Natively the run
      // shows by the folder it makes below TMPDIR right after clearing the request, before the
      // converter is started. Under Wine, where a folder like that does not exist, the
      // converter's readiness is waited for instead.
      const bool ready = build == Build::Native ? !IsEmptyDirectory(launch.env.at("TMPDIR"))
                                                : ::access(launch.readyFile.c_str(), F_OK) == 0;
      if (ready) stopAt = now + milliseconds(launch.stopAfterMs);
    }
    if (stopAt && !watched.stopSent && now >= *stopAt) {
      // To the job's process group, as the terminal sends it.
      ::kill(-pid, SIGINT);
      watched.stopSent = true;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  if (!watched.finished) {
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    watched.faults.push_back("the helper did not end within " +
                             std::to_string(launch.limit.count()) + " s");
    return watched;
  }
  if (WIFEXITED(status)) watched.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) watched.code = 128 + WTERMSIG(status);
  if (launch.stopAfterMs >= 0 && !watched.stopSent) {
    watched.faults.push_back("the run ended before its Ctrl+C was due");
  }
  return watched;
}

// ---------------------------------------------------------------------------------------------
// The sessions of the load.

// How a session ends by itself; each is played with assorted exit codes.
struct Ending {
  const char* name;
  std::string scriptBeforeExit;     // "exit <code>" follows, unless the script crashes
  std::vector<std::string> lines;   // the log after the banner
  bool crashes = false;
};

std::vector<std::string> RowBlocks(int messages) {
  std::vector<std::string> rows;
  for (int i = 1; i < messages; i += 2) rows.push_back("Row block " + std::to_string(i));
  return rows;
}

// No pause at the end of these: whatever the converter wrote before it ended must be shown.
std::vector<Ending> Endings() {
  return {
      {"Plain",
       "operation Reading schema\nprogress 25\nerror Table Orders has no key\nprogress 75\n"
       "operation Done\n",
       {"Reading schema", "Table Orders has no key", "Done"}},
      {"Crash", "operation Copying\nprogress 40\ncrash\n", {"Copying"}, true},
      // The converter makes its command pipe late; the helper keeps trying meanwhile.
      {"LateCommandPipe", "command late 300\noperation Late pipe\npause 800\n", {"Late pipe"}},
      {"LateStatusPipe", "status late 300\noperation Late status\nprogress 50\n",
       {"Late status"}},
      {"Flood", "flood 2000\n", RowBlocks(2000)},
      {"HangUp", "operation Before the hang-up\nclose-status\npause 200\n"
                 "operation After the hang-up\n",
       {"Before the hang-up"}},
      {"OversizedMessage", "big 70000 OPERATION\noperation After the big one\n",
       {"After the big one"}},
  };
}

const int64_t kExitCodes[] = {0, 1, 4, 42, 199, 255, 256, -1, 1223, INT32_MIN};
// The converter's code on a stop, and how long it takes to obey.
const int64_t kStopCodes[] = {0, 5, 77, 300};
const int kStopPauses[] = {0, 100, 400};

struct Planned {
  std::string session;
  bool stop = false;
  int stopAfterMs = -1;
  bool crashes = false;
  int64_t code = 0;  // what the converter exits with
  // Logs that are right for it, the lines after the banner.
  std::vector<std::vector<std::string>> logs;
};

class LoadSession {
 public:
  LoadSession(Sandbox& sandbox, std::string home) : m_sandbox(sandbox), m_home(std::move(home)) {}

  // The plan of run i; its session script is written the first time it is needed.
  Planned Plan(size_t i, std::mt19937& random) {
    Planned plan;
    if (i % 3 == 0) {
      const int64_t code = kStopCodes[random() % std::size(kStopCodes)];
      const int pause = kStopPauses[random() % std::size(kStopPauses)];
      plan.session = "Stop " + std::to_string(code) + " " + std::to_string(pause);
      plan.stop = true;
      // Up to 1.2 s: the first few dozen milliseconds fall while the converter starts.
      plan.stopAfterMs = static_cast<int>(random() % 1200);
      plan.code = code;
      plan.logs = {{}, {"Working"}};
      Write(plan.session, "on-stop exit " + std::to_string(code) + " " + std::to_string(pause) +
                              "\noperation Working\nprogress 10\npause 6000\n"
                              "operation Not reached\nexit 99\n");
      return plan;
    }
    const std::vector<Ending> endings = Endings();
    const Ending& ending = endings[random() % endings.size()];
    plan.code = kExitCodes[random() % std::size(kExitCodes)];
    plan.crashes = ending.crashes;
    plan.logs = {ending.lines};
    if (ending.crashes) {
      plan.session = ending.name;
      Write(plan.session, ending.scriptBeforeExit);
    } else {
      plan.session = std::string(ending.name) + " " + std::to_string(plan.code);
      Write(plan.session, ending.scriptBeforeExit + "exit " + std::to_string(plan.code) + "\n");
    }
    return plan;
  }

 private:
  void Write(const std::string& session, const std::string& script) {
    if (m_written.insert(session).second) m_sandbox.AddSession(m_home, session, script);
  }

  Sandbox& m_sandbox;
  std::string m_home;
  std::set<std::string> m_written;
};

unsigned Seed() {
  const char* text = std::getenv("TAVRENWICK_LOAD_SEED");
  return text != nullptr && text[0] != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                            : 20250611u;
}

long Median(std::vector<long> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

class E2ELoad : public E2E {
 protected:
  // What every run of a case shares: the folders for its files and the inherited file.
  void SetUpFolders() {
    m_home = sandbox->InstallConverter();
    Settings settings;
    settings.homeDir = sandbox->SettingPath(m_home);
    sandbox->WriteSettings(settings);
    m_runs = sandbox->Root() + "/runs";
    // The helper makes its run's folder below TMPDIR; one of its own shows whatever is left.
    // Its path stays short: a socket's path must fit in 108 bytes.
    char pattern[] = "/tmp/tw-load.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
    m_tmp = pattern;
    fs::create_directories(m_runs);
    m_inherited = m_runs + "/inherited file";
    WriteFile(m_inherited, "a file the helper's caller left open\n");
  }

  void TearDown() override {
    if (!m_tmp.empty()) {
      std::error_code ignored;
      fs::remove_all(m_tmp, ignored);
    }
    E2E::TearDown();
  }

  Launch LaunchFor(size_t i, const std::string& session, int stopAfterMs) {
    Launch launch;
    launch.argv = sandbox->HelperCommand({"/Session:" + session}, RunOptions{});
    launch.env = sandbox->Environment(RunOptions{});
    const std::string n = std::to_string(i);
    // Under Wine the pipes are named pipes, and Wine finds its server through a folder below
    // TMPDIR: a run with another one would start a second server for the same prefix.
    if (build() == Build::Native) launch.env["TMPDIR"] = m_tmp;
    launch.env["TAVRENWICK_RECORD"] = sandbox->ProgramPath(m_runs + "/record-" + n + ".txt");
    launch.readyFile = m_runs + "/ready-" + n + ".txt";
    launch.env["TAVRENWICK_READY"] = sandbox->ProgramPath(launch.readyFile);
    launch.cwd = sandbox->Root();
    launch.stdoutFile = m_runs + "/stdout-" + n + ".txt";
    launch.stderrFile = m_runs + "/stderr-" + n + ".txt";
    launch.inheritedFile = m_inherited;
    launch.stopAfterMs = stopAfterMs;
    launch.limit = RunLimit(build());
    launch.converterPath = ConverterPath();
    return launch;
  }

  Record RecordOf(size_t i) const {
    Record record;
    std::string content;
    ReadFile(m_runs + "/record-" + std::to_string(i) + ".txt", content);
    for (const std::string& line : SplitLines(content)) {
      if (line.empty()) continue;
      const size_t blank = line.find(' ');
      record.entries.emplace_back(line.substr(0, blank),
                                  blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return record;
  }

  std::string ConverterPath() const {
    return sandbox->ProgramPath(m_home + "/" + ConverterFileName(build()));
  }

  // Waits a little for converters that are on their way out; Wine's processes can linger a
  // moment after their code is known.
  std::vector<pid_t> ConvertersLeft() const {
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    std::vector<pid_t> left = ConverterProcesses(build(), ConverterPath());
    while (!left.empty() && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
      left = ConverterProcesses(build(), ConverterPath());
    }
    return left;
  }

  std::string m_home;
  std::string m_runs;
  std::string m_tmp;
  std::string m_inherited;
};

TEST_P(E2ELoad, SessionsBackToBackLeaveNothingBehind) {
  SetUpFolders();
  // Under Wine every run starts two Windows processes, which takes far longer.
  const size_t sessions = build() == Build::Native ? 300 : 30;
  // The memory of the first runs is set against that of the last ones.
  const size_t window = build() == Build::Native ? 30 : 10;
  const unsigned seed = Seed();
  std::mt19937 random(seed);
  LoadSession load(*sandbox, m_home);

  std::vector<long> peaks;
  size_t survived = 0;
  size_t stops = 0;
  size_t mostRunDescriptors = 0;
  std::string mostDescriptorsHeld;
  std::set<pid_t> converters;
  for (size_t i = 0; i < sessions; ++i) {
    const Planned plan = load.Plan(i, random);
    const Watched watched = Watch(build(), LaunchFor(i, plan.session, plan.stopAfterMs));
    const std::string where = "run " + std::to_string(i) + " (session \"" + plan.session +
                              "\", seed " + std::to_string(seed) + ")";
    for (const std::string& fault : watched.faults) ADD_FAILURE() << where << ": " << fault;
    if (!watched.finished) {
      sandbox->EndWineProcesses();
      FAIL() << where << " hung; the runs stop here";
    }
    peaks.push_back(watched.peakKilobytes);
    if (watched.mostRunDescriptors > mostRunDescriptors) {
      mostRunDescriptors = watched.mostRunDescriptors;
      mostDescriptorsHeld = where + ":" + watched.mostDescriptorsHeld;
    }
    converters.insert(watched.converters.begin(), watched.converters.end());
    stops += plan.stop ? 1 : 0;

    bool ok = true;
    auto check = [&](bool condition, const std::string& what) {
      if (condition) return;
      ok = false;
      ADD_FAILURE() << where << ": " << what;
    };

    // A crash ends the converter with SIGSEGV natively and with an access violation on Windows.
    const int expected = plan.crashes ? (build() == Build::Native ? 128 + SIGSEGV
                                                                  : ShellCode(build(), 0xC0000005))
                                      : ShellCode(build(), plan.code);
    check(watched.code == expected, "exit code " + std::to_string(watched.code) + ", expected " +
                                        std::to_string(expected));

    const std::string n = std::to_string(i);
    std::string output;
    std::string errors;
    ReadFile(m_runs + "/stdout-" + n + ".txt", output);
    ReadFile(m_runs + "/stderr-" + n + ".txt", errors);
    bool logRight = false;
    for (const std::vector<std::string>& lines : plan.logs) {
      std::vector<std::string> log = {"Tavrenwick command line helper."};
      log.insert(log.end(), lines.begin(), lines.end());
      logRight = logRight || output == LogText(build(), log);
    }
    check(logRight, "the log is\n" + output);
    std::string leftBehind;
    if (build() == Build::Native) {
      check(IsEmptyDirectory(m_tmp, leftBehind), "left in TMPDIR:\n" + leftBehind);
    }
    check(!HoldsSanitizerReport(errors), "standard error:\n" + errors);

    const Record record = RecordOf(i);
    const std::vector<std::string> received = record.All("received");
    check(plan.stop ? received == std::vector<std::string>{expected::StopCommandHex()} : received.empty(),
          "the converter received:\n" + record.Dump());
    // The converter's own word on how it ended; a crash leaves none.
    const std::vector<std::string> ended =
        plan.crashes ? std::vector<std::string>{}
                     : std::vector<std::string>{std::to_string(static_cast<int32_t>(plan.code))};
    check(record.All("exit") == ended, "the converter's record:\n" + record.Dump());
    if (ok && watched.faults.empty()) ++survived;
  }

  const std::vector<pid_t> left = ConvertersLeft();
  EXPECT_TRUE(left.empty()) << left.size() << " converter processes are left, the first "
                            << left.front();
  // A converter that is over within a few milliseconds can slip through the watch; most must
  // be seen, or the watch that looks for those left behind is itself broken.
  EXPECT_GE(converters.size(), sessions / 2) << "the watch saw too few converters to count";
  if (build() == Build::Native) {
    EXPECT_LE(mostRunDescriptors, kRunDescriptors)
        << "a run holds descriptors it has no use for: " << mostDescriptorsHeld;
  }
  std::string listing;
  if (build() == Build::Native) {
    EXPECT_TRUE(IsEmptyDirectory(m_tmp, listing)) << "left in TMPDIR:\n" << listing;
  }

  const std::vector<long> first(peaks.begin(), peaks.begin() + std::min(window, peaks.size()));
  const std::vector<long> last(peaks.end() - std::min(window, peaks.size()), peaks.end());
  const long firstPeak = Median(first);
  const long lastPeak = Median(last);
  EXPECT_GT(firstPeak, 0) << "the helper's memory was never seen";
  // Each run is a process of its own, so its peak should not move at all; the margin is for
  // what the system's allocator does differently from one run to the next.
  EXPECT_LE(lastPeak, firstPeak + firstPeak / 10 + 512)
      << "the helper's peak memory grew from " << firstPeak << " kB to " << lastPeak << " kB";

  std::printf(
      "load (%s, seed %u): %zu of %zu sessions survived every check, %zu stopped by Ctrl+C; "
      "converters left: %zu; peak memory (median VmHWM) of the first %zu runs %ld kB, of the "
      "last %zu runs %ld kB; most descriptors of a run beyond the inherited ones: %zu; "
      "converters watched while they ran: %zu\n",
      BuildName(build()).c_str(), seed, survived, sessions, stops, left.size(), window, firstPeak,
      window, lastPeak, mostRunDescriptors, converters.size());
}

class E2EInheritance : public E2ELoad {};

// The converter starts with standard input, output and error and nothing else of the helper's:
// no pipe or socket of the run, and no file that the helper's own caller left open to it.
TEST_P(E2EInheritance, ConverterInheritsNoDescriptorOfTheHelper) {
  SetUpFolders();
  sandbox->AddSession(m_home, "Orders", "operation Working\npause 1500\nexit 0\n");
  Launch launch = LaunchFor(0, "Orders", -1);
  const pid_t pid = Spawn(launch);
  ASSERT_GT(pid, 0);
  std::vector<pid_t> converters;
  const auto deadline = Clock::now() + RunLimit(build());
  // Once the converter has made its command pipe, it is up and the helper is watching it.
  while (::access(launch.readyFile.c_str(), F_OK) != 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  while (converters.empty() && Clock::now() < deadline) {
    converters = ConverterProcesses(build(), ConverterPath());
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::map<int, std::string> fds;
  if (converters.size() == 1) fds = Descriptors(converters.front());
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_EQ(converters.size(), 1u);
  ASSERT_FALSE(fds.empty());

  // The converter's own descriptors (its pipes, its record) may have any number, the one the
  // helper inherited included; none of them may be the helper's inherited file.
  for (const auto& [fd, target] : fds) {
    EXPECT_NE(target, m_inherited) << "descriptor " << fd << " of the converter";
  }
  // It does get the helper's standard output and error.
  EXPECT_EQ(fds[STDOUT_FILENO], launch.stdoutFile);
  EXPECT_EQ(fds[STDERR_FILENO], launch.stderrFile);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

INSTANTIATE_TEST_SUITE_P(, E2ELoad, EveryBuild(), BuildParamName);

// Natively only: Wine starts every Windows program with the system descriptors of the process
// that starts it that are not marked close-on-exec, whatever the program asked for; on Windows
// the helper's "inherit no handles" is all there is to it.
INSTANTIATE_TEST_SUITE_P(, E2EInheritance, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
