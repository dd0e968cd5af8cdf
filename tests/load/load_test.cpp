// Sessions back to back through the built helper, as a scheduler that runs it all day would:
// a third of them stopped with Ctrl+C at a random moment (seeded, so that a run can be
// repeated), the rest ending by themselves in assorted ways. Afterwards nothing of theirs may be
// left: no converter process, no socket or folder of a run, no descriptor handed on to a
// converter; and every exit code is the converter's.
//
// The helper is started here directly rather than through the harness's runner, because these
// cases watch it while it runs: its descriptors and its converter.
//
// Each of those runs is a process of its own, which starts afresh: what a run leaks is gone
// with it. So the runs are also made many times over in this one process, through the session
// record as the program uses it, and this process's descriptors and memory must stay where they
// were once the first runs are over.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "app.h"
#include "harness.h"
#include "helper_texts.h"
#include "output/console_writer.h"
#include "platform/console_device.h"
#include "platform/testing.h"
#include "session/converter_session.h"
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
// ends the listener's wait, the wake that tells the process worker of a stop request (made by
// the first run and kept for the process), the handle it waits on the converter with, its
// command pipe, one socket being tried meanwhile, and the run's folder, held open so that its
// end removes names in that very folder. Anything above that is a descriptor left behind by a
// step of the run.
constexpr size_t kRunDescriptors = 8;

// ---------------------------------------------------------------------------------------------
// /proc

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

// The start of a run's own folder's name below TMPDIR, as the helper makes it.
constexpr char kRunFolderPrefix[] = "Tavrenwick_Cons.";

// Whether a run's folder has been made below the folder. Only that name counts, not any entry:
// a program built with ThreadSanitizer makes a file of its own in TMPDIR
// ("tsan.rodata.<pid>") while its runtime starts, before main, and removes it a moment later.
bool HoldsRunFolder(const std::string& dir) {
  std::error_code error;
  for (fs::directory_iterator entry(dir, error), end; !error && entry != end;
       entry.increment(error)) {
    if (entry->path().filename().string().rfind(kRunFolderPrefix, 0) == 0) return true;
  }
  return false;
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
  int code = -1;          // as a shell sees it
  bool stopSent = false;  // Ctrl+C went out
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
      // The moment is counted from the start of the run. Natively the run shows by the folder
      // it makes below TMPDIR as it prepares the converter's start: a Ctrl+C soon after may
      // still come before the start, and then no converter is started (the check of such a
      // run's outcome allows for it). That folder by its name, not the first entry to show up in
      // TMPDIR: under ThreadSanitizer the helper's runtime makes a file there as the process
      // starts, and a Ctrl+C timed from that file could come before the run and be lost to it.
      // Under Wine, where a folder like that does not exist, the converter's readiness is
      // waited for instead.
      const bool ready = build == Build::Native ? HoldsRunFolder(launch.env.at("TMPDIR"))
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
  std::string scriptBeforeExit;    // "exit <code>" follows, unless the script crashes
  std::vector<std::string> lines;  // the log after the banner
  bool crashes = false;
};

std::vector<std::string> RowBlocks(int messages) {
  std::vector<std::string> rows;
  for (int i = 1; i < messages; i += 2) rows.push_back("Row block " + std::to_string(i));
  return rows;
}

// No pause at the end of these: whatever the converter wrote before it ended must be shown.
std::vector<Ending> Endings() {
  // clang-format off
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
  // clang-format on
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
  LoadSession(Sandbox& sandbox, std::string home, Build build)
      : m_sandbox(sandbox), m_home(std::move(home)), m_build(build) {}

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
      // The stop is said once the worker takes it, before or after the converter's first line,
      // or without it when the converter had not come that far.
      const std::string said = StopRequestedLine(m_build);
      plan.logs = {{said}, {"Working", said}, {said, "Working"}};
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
  Build m_build;
  std::set<std::string> m_written;
};

unsigned Seed() {
  const char* text = std::getenv("TAVRENWICK_LOAD_SEED");
  return text != nullptr && text[0] != '\0' ? static_cast<unsigned>(std::strtoul(text, nullptr, 10))
                                            : 20250611u;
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
  const unsigned seed = Seed();
  std::mt19937 random(seed);
  LoadSession load(*sandbox, m_home, build());

  size_t survived = 0;
  size_t stops = 0;
  size_t stopsBeforeStart = 0;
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

    const std::string n = std::to_string(i);
    std::string output;
    std::string errors;
    ReadFile(m_runs + "/stdout-" + n + ".txt", output);
    ReadFile(m_runs + "/stderr-" + n + ".txt", errors);
    // Natively a Ctrl+C timed from the run's folder may come before the converter's start (most
    // often on a loaded machine, under a sanitizer): then none is started, the run says so, and
    // it ends with the code of the signal. Under Wine the stop waits for the converter's
    // readiness, so it always comes after the start.
    const bool stoppedBeforeStart =
        plan.stop && build() == Build::Native &&
        output.find(std::string("\n") + expected::kStopBeforeStartLine + "\n") != std::string::npos;

    // A crash ends the converter with SIGSEGV natively and with an access violation on Windows.
    const int expected =
        stoppedBeforeStart ? 128 + SIGINT
        : plan.crashes ? (build() == Build::Native ? 128 + SIGSEGV : ShellCode(build(), 0xC0000005))
                       : ShellCode(build(), plan.code);
    check(watched.code == expected,
          "exit code " + std::to_string(watched.code) + ", expected " + std::to_string(expected));

    stopsBeforeStart += stoppedBeforeStart ? 1 : 0;
    bool logRight = false;
    if (stoppedBeforeStart) {
      const std::vector<std::string> log = {
          "Tavrenwick command line helper.", StartedLine(plan.session),
          expected::kStopBeforeStartLine, EndedLine(128 + SIGINT, /* stopped */ true)};
      logRight = MaskRunTimes(output) == LogText(build(), log);
    }
    for (const std::vector<std::string>& lines : plan.logs) {
      if (stoppedBeforeStart) break;
      std::vector<std::string> log = {"Tavrenwick command line helper.", StartedLine(plan.session)};
      log.insert(log.end(), lines.begin(), lines.end());
      // A run that said a stop's line says so at the end of its last one.
      const bool stopped = std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.rfind("-- Stop requested", 0) == 0 ||
               line.rfind("-- The converter did not finish", 0) == 0;
      });
      log.push_back(EndedLine(
          plan.crashes
              ? (build() == Build::Native ? 128 + SIGSEGV : LoggedCode(build(), 0xC0000005))
              : LoggedCode(build(), plan.code),
          stopped));
      logRight = logRight || MaskRunTimes(output) == LogText(build(), log);
    }
    check(logRight, "the log is\n" + output);
    std::string leftBehind;
    if (build() == Build::Native) {
      check(IsEmptyDirectory(m_tmp, leftBehind), "left in TMPDIR:\n" + leftBehind);
    }
    check(!HoldsSanitizerReport(errors), "standard error:\n" + errors);

    const Record record = RecordOf(i);
    const std::vector<std::string> received = record.All("received");
    check(plan.stop && !stoppedBeforeStart
              ? received == std::vector<std::string>{expected::StopCommandHex()}
              : received.empty(),
          "the converter received:\n" + record.Dump());
    // The converter's own word on how it ended; a crash, or a converter never started, leaves
    // none.
    const std::vector<std::string> ended =
        plan.crashes || stoppedBeforeStart
            ? std::vector<std::string>{}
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

  std::printf(
      "load (%s, seed %u): %zu of %zu sessions survived every check, %zu stopped by Ctrl+C "
      "(%zu of them before the converter's start); converters left: %zu; most descriptors of a "
      "run beyond the inherited ones: %zu; converters watched while they ran: %zu\n",
      BuildName(build()).c_str(), seed, survived, sessions, stops, stopsBeforeStart, left.size(),
      mostRunDescriptors, converters.size());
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

// ---------------------------------------------------------------------------------------------
// Many runs in this one process, through the process-wide session record as the program makes
// its one run. The first rounds make what a process keeps for good (the stop wake, the
// allocator's arenas, the cached stacks of finished threads); after them, every run must give
// back what it took: its sockets, its wakes, its threads' and its messages' memory. Natively
// only: the runs use this program's own backend.

// The number of descriptors this process holds, as /proc/self/fd lists them.
size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// This process's resident memory in kB, from /proc/self/statm; -1 when it cannot be read.
long ResidentKilobytes() {
  std::string statm;
  if (!ReadFile("/proc/self/statm", statm)) return -1;
  long size = 0;
  long resident = 0;
  if (std::sscanf(statm.c_str(), "%ld %ld", &size, &resident) != 2) return -1;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Under a sanitizer, freed memory is held back on purpose (AddressSanitizer's quarantine) and
// the sanitizer finds leaks itself: resident memory says nothing there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryTells = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryTells = false;
#else
constexpr bool kResidentMemoryTells = true;
#endif
#else
constexpr bool kResidentMemoryTells = true;
#endif

// A terminal 80 columns wide that shows nothing: the console side of a run costs no time.
class BlindTerminal : public platform::ConsoleDevice {
 public:
  bool IsConsole() const override { return true; }
  void WriteText(const WString& text) override { written += text.size(); }
  bool GetBufferInfo(platform::ConsoleBufferInfo& info) override {
    info.width = 80;
    info.cursorRow = 0;
    return true;
  }
  void SetCursorPosition(int16_t, int16_t) override {}
  void WriteRedirected(const std::string&) override {}

  size_t written = 0;
};

// One kind of run: the session, its script (none for a session the converter does not know),
// whether it is stopped once the converter is ready, and the code the run ends with.
struct InProcessRun {
  const char* session;
  std::string script;
  bool stop;
  int code;
};

std::vector<InProcessRun> InProcessRuns() {
  return {
      {"Plain",
       "operation Reading schema\nprogress 25\nerror Table Orders has no key\nprogress 75\n"
       "operation Done\nexit 4\n",
       false, 4},
      {"Flood", "flood 2000\nexit 6\n", false, 6},
      // A message beyond the largest one shown is read and dropped.
      {"Oversized", "big 70000 OPERATION\noperation After the big one\nexit 0\n", false, 0},
      {"HangUp", "operation Before the hang-up\nclose-status\npause 100\nexit 7\n", false, 7},
      {"Crash", "operation Copying\nprogress 40\ncrash\n", false, 128 + SIGSEGV},
      // The helper connects within its 50 ms retries; the second after that leaves room for a
      // loaded machine under ThreadSanitizer, where a thread may wait a few hundred ms for a core.
      {"LateCommandPipe", "command late 300\noperation Late pipe\npause 1000\nexit 3\n", false, 3},
      // The helper's own failures end the run with -1.
      {"UnusableCommandPipe", "command bytes\noperation Working\npause 300\nexit 4\n", false, -1},
      {"Unknown", "", false, -1},
      {"Stopped", "on-stop exit 5 100\noperation Working\nprogress 10\npause 60000\nexit 9\n", true,
       5},
  };
}

class E2EOneProcess : public E2E {};

TEST_P(E2EOneProcess, RunsThroughTheSessionRecordGiveBackWhatTheyTook) {
  const std::string home = sandbox->InstallConverter();
  const std::vector<InProcessRun> runs = InProcessRuns();
  for (const InProcessRun& run : runs) {
    if (!run.script.empty()) sandbox->AddSession(home, run.session, run.script);
  }
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home);
  sandbox->WriteSettings(settings);
  // The runs' folders go below a TMPDIR of their own, which shows whatever is left of them.
  char pattern[] = "/tmp/tw-one.XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr) << std::strerror(errno);
  const std::string tmp = pattern;
  const std::string ready = sandbox->Root() + "/ready.txt";
  const std::map<std::string, std::string> environment = sandbox->Environment(RunOptions{});
  for (const char* key : {"XDG_CONFIG_HOME", "TAVRENWICK_RECORD"}) {
    ASSERT_EQ(::setenv(key, environment.at(key).c_str(), 1), 0) << key;
  }
  ASSERT_EQ(::setenv("TAVRENWICK_READY", ready.c_str(), 1), 0);
  ASSERT_EQ(::setenv("TMPDIR", tmp.c_str(), 1), 0);

  BlindTerminal terminal;
  CConsoleWriter console(terminal);
  // Each round makes every kind of run once; the first rounds are the warm-up.
  constexpr size_t kWarmUpRounds = 3;
  constexpr size_t kRounds = 25;
  size_t baseDescriptors = 0;
  long baseResident = -1;
  size_t mostDescriptors = 0;
  long mostResident = -1;
  std::string grewAt;
  for (size_t round = 0; round < kRounds; ++round) {
    for (const InProcessRun& run : runs) {
      const std::string where =
          "round " + std::to_string(round) + ", session \"" + run.session + "\"";
      ::unlink(ready.c_str());
      // Ctrl+C, as the control handler passes it on, once the converter has made its pipe.
      std::atomic<bool> runOver{false};
      std::thread stopper;
      if (run.stop) {
        stopper = std::thread([&] {
          while (!runOver.load() && ::access(ready.c_str(), F_OK) != 0) {
            std::this_thread::sleep_for(milliseconds(5));
          }
          if (!runOver.load()) theSession.RequestStop();
        });
      }
      const int code =
          theSession.Run(kProductTitle, kConverterBaseName, text::FromUtf8(run.session), &console);
      runOver.store(true);
      if (stopper.joinable()) stopper.join();
      // A stop is never forgotten within a process; these runs share one, so each starts afresh.
      theSession.m_bStopRequested.store(0);
      platform::ForgetStopSignalForTesting();
      ASSERT_EQ(code, run.code) << where;
      std::string left;
      ASSERT_TRUE(IsEmptyDirectory(tmp, left)) << where << ": left in TMPDIR:\n" << left;

      const size_t descriptors = OpenDescriptors();
      const long resident = ResidentKilobytes();
      if (round < kWarmUpRounds) continue;
      if (baseDescriptors == 0) {
        baseDescriptors = descriptors;
        baseResident = resident;
      }
      if (descriptors > mostDescriptors) {
        mostDescriptors = descriptors;
        if (descriptors > baseDescriptors && grewAt.empty()) grewAt = where;
      }
      mostResident = std::max(mostResident, resident);
    }
  }
  std::error_code ignored;
  fs::remove_all(tmp, ignored);

  const size_t measured = (kRounds - kWarmUpRounds) * runs.size();
  // A descriptor left by each run would be one more for every one of them.
  EXPECT_LE(mostDescriptors, baseDescriptors + 2)
      << "descriptors grew from " << baseDescriptors << " to " << mostDescriptors << " over "
      << measured << " runs, first after " << grewAt;
  if (kResidentMemoryTells) {
    ASSERT_GT(baseResident, 0) << "this process's memory cannot be read";
    // The margin is for the allocator, which may yet hand a new thread an arena of its own. What
    // a run leaks (a message buffer of 64 KiB, say) comes back in every one of them.
    EXPECT_LE(mostResident, baseResident + 4 * 1024)
        << "resident memory grew from " << baseResident << " kB to " << mostResident << " kB over "
        << measured << " runs";
  }
  EXPECT_GT(terminal.written, 0u) << "the runs showed nothing at all";
  std::printf(
      "one process (%s): %zu runs after %zu of warm-up; descriptors %zu, at most %zu; resident "
      "memory %ld kB, at most %ld kB\n",
      BuildName(build()).c_str(), measured, kWarmUpRounds * runs.size(), baseDescriptors,
      mostDescriptors, baseResident, mostResident);
}

INSTANTIATE_TEST_SUITE_P(, E2EOneProcess, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
