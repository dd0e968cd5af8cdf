#pragma once

// The end-to-end harness: one Sandbox per test case gives the case a folder of its own with the
// stand-in converter and its session scripts, writes the helper's settings where the build under
// test reads them, and runs the built helper either in a real terminal (tmux, 80 columns) or with
// its standard output redirected to a file.
//
// Every case runs on both builds: the native helper directly, and the Windows helper under Wine.
// The Windows build is the one this host can run (scripts/windows-host): the i686 program, or
// the x86_64 one on a host whose kernel runs no 32-bit code; the cases keep the name "Win32" for
// either. Wine cases share one Wine prefix and with it one registry: ctest runs them one at a
// time, and a Wine case also holds an exclusive lock on that prefix from its start to its end,
// against a second ctest on the same tree.
//
// Every wait has a limit; a case that hangs fails with a message instead of stalling the run.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace e2e {

enum class Build { Native, Win32 };

// "Native" or "Win32", for the names of parameterised cases.
std::string BuildName(Build build);
std::string BuildParamName(const ::testing::TestParamInfo<Build>& info);
// How GoogleTest shows the parameter in a case's description.
void PrintTo(Build build, std::ostream* out);

// Every build, for a case that runs on each of them.
inline auto EveryBuild() { return ::testing::Values(Build::Native, Build::Win32); }

// The converter's file name in the build's programs: "Tavrenwick" or "Tavrenwick.exe".
std::string ConverterFileName(Build build);

// Limits against hangs. They are far above what a run takes, and a run that reaches one fails.
// The first start of Wine in a new prefix takes a while, so every Wine run gets more.
std::chrono::seconds RunLimit(Build build);

// The converter's grace after "<STOP>" in the build under test: the shipped twenty seconds in
// the Windows builds and the plain native one, a few seconds in the native sanitizer builds.
std::chrono::milliseconds StopGrace(Build build);
// How far past its grace an ignored stop may end a run: the key press on its way, the
// termination and the report of the exit. The grace is a promise to the user; a helper that
// waits much longer breaks it.
constexpr std::chrono::seconds kGraceMargin{5};
// A span as "<n> ms", for messages.
template <typename Duration>
std::string Milliseconds(Duration span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(span).count()) +
         " ms";
}

// The exit code as a shell sees it: the low eight bits of the process's code.
constexpr int ShellCode(int code) { return code & 0xFF; }

// The exit code of a program of the build under test as a shell sees it. Natively the system
// keeps the low eight bits. Wine passes a Windows program's 32-bit code on in the same way,
// except that a code whose low eight bits are all zero, and which is not zero itself, becomes 1:
// a failure must not end up looking like a success.
constexpr int ShellCode(Build build, int64_t code) {
  const int low = static_cast<int>(code & 0xFF);
  return build == Build::Win32 && low == 0 && (code & 0xFFFFFFFF) != 0 ? 1 : low;
}

// What the stand-in converter wrote into its record file: one "key value" pair a line, in order.
struct Record {
  std::vector<std::pair<std::string, std::string>> entries;

  std::vector<std::string> All(const std::string& key) const;
  // The value of the one entry with that key; fails the case (and gives "") when there is not
  // exactly one.
  std::string One(const std::string& key) const;
  size_t Count(const std::string& key) const { return All(key).size(); }
  // The converter's arguments from the "arg <i> <value>" entries, argv[0] first.
  std::vector<std::string> Arguments() const;
  std::string Dump() const;
};

struct Settings {
  // HomeDir exactly as stored (REG_SZ); no value at all when unset.
  std::optional<std::string> homeDir;
  // HomeDir stored as REG_EXPAND_SZ instead, as "hex(2):" bytes.
  bool homeDirExpandable = false;
  // HideCommandLineWindow as a REG_DWORD; no value at all when unset.
  std::optional<uint32_t> hideWindow;
  // MaxRunSeconds and MaxQuietSeconds beside it, as REG_DWORDs; no value at all when unset.
  std::optional<uint32_t> maxRunSeconds;
  std::optional<uint32_t> maxQuietSeconds;
  // The same two in the key of one session (SessionManager\Sessions\<name>).
  struct SessionLimits {
    std::string sessionName;
    std::optional<uint32_t> maxRunSeconds;
    std::optional<uint32_t> maxQuietSeconds;
  };
  std::optional<SessionLimits> sessionLimits;
  // Lines of the registry export format put at the end of the file as they are, for values
  // the fields above cannot state (keys and values with their own types).
  std::string rawLines;
  // SingleInstance beside the limits, and in the key of one session.
  std::optional<uint32_t> singleInstance;
  struct SessionSingleInstance {
    std::string sessionName;
    uint32_t value = 0;
  };
  std::optional<SessionSingleInstance> sessionSingleInstance;
  // LogFile beside the limits, as a REG_SZ: a path as the build's programs name it
  // (ProgramPath).
  std::optional<std::string> logFile;
};

// A text in the settings file's quotes.
std::string RegString(const std::string& text);
// The common LogFile setting as the settings file holds it, with its key's line: the lines that
// Settings::logFile writes, for a case that writes its settings' lines itself.
std::string LogFileSetting(const std::string& path);

struct RunOptions {
  // Working directory of the helper; the case's own folder when empty.
  std::string cwd;
  // When set, the helper is copied into this folder and started from there.
  std::string helperDir;
  // Where the converter records what it saw (TAVRENWICK_RECORD); on by default.
  bool record = true;
  // Variables set for the helper on top of the usual environment (TMPDIR, say).
  std::map<std::string, std::string> environment;
  // Natively: the helper's descriptors that are closed when it starts, among 0, 1 and 2.
  std::vector<int> closedDescriptors;
  // Natively: signals that the helper inherits as ignored (SIGCHLD, say).
  std::vector<int> ignoredSignals;
  // A command that the helper's standard output is piped into, run by bash ("head -c1", say);
  // the exit code is still the helper's. The file output then holds what the command wrote.
  std::string outputFilter;
  // Words in front of the helper's command, which run it in turn ("unshare ...", say).
  std::vector<std::string> launcher;
  // Shell commands run in the terminal before the helper ("stty tostop", say).
  std::string terminalSetup;
};

struct Outcome {
  bool finished = false;  // the helper ended within its limit
  int exitCode = -1;      // as a shell sees it, 0 to 255
  // The bytes of the redirected standard output. For a run of the helper, without the first and
  // last line of the run (when it wrote them where they belong), which the harness checks
  // itself and keeps in log.
  std::string output;
  std::string log;     // the whole of the redirected standard output
  std::string errors;  // standard error
};

// The first and last line of a run in a log, with the date, the time and the elapsed time
// masked as MaskRunTimes masks them.
std::string StartedLine(const std::string& sessionName);
// A run that said a stop's or a limit's line ends its last line with ", after a stop.".
std::string EndedLine(int64_t code, bool stopped = false);
// The helper's lines of a stop: when it takes the request, and when the grace is over and the
// converter is terminated; each with the grace of the build under test.
std::string StopRequestedLine(Build build);
std::string TerminatingLine(Build build);
// The log with the start's date and time and the elapsed time of its run lines replaced by
// "YYYY-MM-DD HH:MM:SS" and "H:MM:SS"; every other byte stays as it is.
std::string MaskRunTimes(const std::string& log);
// A word in single quotes, as bash reads it.
std::string ShellQuote(const std::string& text);
// The exit code as the helper of the build writes it in its last line: the signed value on
// Windows, the low eight bits natively.
int64_t LoggedCode(Build build, int64_t code);

// The helper running in a tmux pane of its own tmux server, 80 columns by 30 rows.
class Terminal {
 public:
  // onAbandon runs when the case ends with the helper still running in the pane.
  Terminal(const std::string& socketName, const std::string& exitFile, const std::string& errorFile,
           Build build, std::function<void()> onAbandon);
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Waits for the helper to end; false when it did not within the limit. A sanitizer's report
  // on standard error fails the case.
  bool WaitForExit(std::chrono::seconds limit);
  // What the programs wrote to standard error, which does not go to the screen.
  std::string Errors() const;
  // The helper's exit code as the shell saw it; -1 before it has ended.
  int ExitCode() const;
  // The visible rows of the pane, trailing blanks that were written kept. With escapes, the
  // rows carry the colour and attribute sequences of their cells.
  std::vector<std::string> Rows(bool escapes = false) const;
  std::pair<int, int> Cursor() const;  // column, row
  std::string Title() const;           // the pane's title, as escape sequences may set it
  // Presses Ctrl+C on the terminal's keyboard.
  void PressCtrlC() const;
  // Closes the terminal under the helper, as a person closes the console window: the helper
  // is not ended by the case, and the object stays for the case to read what it left.
  void HangUp() const;
  // Waits until some row of the screen holds the text.
  bool WaitForText(const std::string& needle, std::chrono::seconds limit) const;
  std::string ScreenDump() const;

 private:
  std::string Tmux(const std::vector<std::string>& args) const;

  std::string m_socket;
  std::string m_exitFile;
  std::string m_errorFile;
  Build m_build;
  std::function<void()> m_onAbandon;
};

class Sandbox {
 public:
  explicit Sandbox(Build build);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  Build build() const { return m_build; }
  // The case's own folder; its path holds a blank.
  const std::string& Root() const { return m_root; }

  // Makes the folder (relative to Root) and puts the converter program and an empty sessions/
  // folder into it. Gives its absolute path, without a trailing slash.
  std::string InstallConverter(const std::string& relative = "Converter Home");
  // Writes sessions/<encoded name>.tws beside a converter installed in home.
  void AddSession(const std::string& home, const std::string& sessionName,
                  const std::string& script);

  // A folder as the build's HomeDir setting writes it: the native path with "/", or the Wine
  // path (Z:\...) with "\", with or without the trailing separator.
  std::string SettingPath(const std::string& unixDir, bool trailingSeparator = true) const;
  // The native path of a file as the build's programs name it (Z:\... under Wine).
  std::string ProgramPath(const std::string& unixPath) const;
  // The same path as the converter reports it back in its record (its own view of paths).
  std::string FromProgramPath(const std::string& programPath) const;

  // Replaces the helper's settings: natively the HKCU.reg of this case, under Wine the keys in
  // the prefix's registry (everything of the product's maker is removed first).
  void WriteSettings(const Settings& settings);
  // Natively: the settings file that the helper of this case reads, for cases that write it
  // themselves or leave it out.
  std::string SettingsFile() const;
  // The usual set-up: a converter home with spaces in its path, the one session script, and
  // HomeDir pointing there. Gives the home's path.
  std::string SetUpSession(const std::string& sessionName, const std::string& script);

  Outcome RunRedirected(const std::vector<std::string>& args, const RunOptions& options = {});
  // Runs any command as RunRedirected runs the helper: with the environment of a helper run, in
  // options.cwd (the case's folder when empty), standard output to a file, within the run
  // limit. For a script that starts the helper itself, for one.
  Outcome RunCommandRedirected(const std::vector<std::string>& argv,
                               const RunOptions& options = {});
  // The command that starts a program of the build under test the way the helper is started:
  // under Wine for the Windows build (so {"cmd", "/c", ...} runs Wine's cmd.exe), as it is
  // natively.
  std::vector<std::string> ProgramCommand(const std::vector<std::string>& argv);
  std::unique_ptr<Terminal> StartInTerminal(const std::vector<std::string>& args,
                                            const RunOptions& options = {});

  Record ReadRecord() const;
  bool RecordExists() const;
  // Waits until the converter says that its command pipe exists.
  bool WaitForReady(std::chrono::seconds limit) const;

  // Ends every process of the Wine prefix; only after a hang, to leave nothing behind.
  void EndWineProcesses() const;

  // The converters still running from the home folder: natively by their executable, under
  // Wine by the Windows path their command line starts with. A process that has ended and not
  // been reaped yet does not count.
  std::vector<int> RunningConverters(const std::string& home) const;
  // Waits until no converter of the home folder runs; false when one still does at the limit.
  bool WaitUntilNoConverterRuns(const std::string& home, std::chrono::seconds limit) const;
  // Natively: the process that started the converter of the record's "pid" line, which is the
  // helper; -1 when it cannot be found.
  int HelperOfConverter() const;
  // Kills the helper outright, with no chance to act: natively SIGKILL to the converter's parent,
  // under Wine "taskkill /F" of the helper's image. False when nothing could be killed.
  bool KillHelperOutright() const;

  // The command and the whole environment of a helper run, for cases that start and watch the
  // helper themselves.
  std::vector<std::string> HelperCommand(const std::vector<std::string>& args,
                                         const RunOptions& options);
  std::map<std::string, std::string> Environment(const RunOptions& options) const;

 private:
  void LockWinePrefix();
  void EndCaseOnFatalFailure() const;

  Build m_build;
  std::string m_root;
  std::string m_recordFile;
  std::string m_readyFile;
  int m_lockFd = -1;
  int m_terminals = 0;
};

// A parameterised case over the build; each case owns one sandbox.
class E2E : public ::testing::TestWithParam<Build> {
 protected:
  void SetUp() override { sandbox = std::make_unique<Sandbox>(GetParam()); }
  void TearDown() override { sandbox.reset(); }
  Build build() const { return GetParam(); }

  std::unique_ptr<Sandbox> sandbox;
};

// One row of a table of cases on one build: what an E2EWith case is parameterised over. A row
// is any struct with a "name" member, which names its cases.
template <typename Case>
struct OnBuild {
  Build build;
  Case row;

  // How GoogleTest shows the parameter in a case's description, which ctest takes into the
  // case's name: "(<build>, <row's name>)".
  friend void PrintTo(const OnBuild& param, std::ostream* out) {
    *out << "(" << BuildName(param.build) << ", " << param.row.name << ")";
  }
};

// Every row of the table on each of the builds.
template <typename Rows>
auto OnBuilds(std::initializer_list<Build> builds, const Rows& rows) {
  using Case = std::decay_t<decltype(*std::begin(rows))>;
  std::vector<OnBuild<Case>> params;
  for (const Build build : builds) {
    for (const Case& row : rows) params.push_back(OnBuild<Case>{build, row});
  }
  return ::testing::ValuesIn(params);
}
template <typename Rows>
auto OnEveryBuild(const Rows& rows) {
  return OnBuilds({Build::Native, Build::Win32}, rows);
}

// A parameterised case over the build and one row of a table of cases; each case owns one
// sandbox. A fixture that sets more up calls E2EWith::SetUp() first.
template <typename Case>
class E2EWith : public ::testing::TestWithParam<OnBuild<Case>> {
 protected:
  void SetUp() override { sandbox = std::make_unique<Sandbox>(build()); }
  void TearDown() override { sandbox.reset(); }
  Build build() const { return this->GetParam().build; }
  const Case& row() const { return this->GetParam().row; }

  std::unique_ptr<Sandbox> sandbox;
};

// "<build>_<row's name>", for the names of such cases.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<OnBuild<Case>>& info) {
  return BuildName(info.param.build) + "_" + info.param.row.name;
}

// A script line for the end of a script whose every line is to be seen on the screen in the
// order the case expects. Once the converter has ended, the helper takes only what is already
// waiting, for a bounded time; the pause keeps such cases about the screen, not about that bound.
extern const char kLetHelperRead[];

// Natively the lock of SingleInstance lives in the home directory that the user database gives,
// which every run on the machine shares. These words in front of the helper's command run it as
// root in a user and mount namespace of its own, under the umask given, where the folder home is
// mounted over root's home directory: the helper's home is then the case's own. Empty when this
// system lets no test make such a namespace.
struct OwnHome {
  std::vector<std::string> launcher;
  std::string seenAs;  // root's home directory, the path under which the helper sees home
};
OwnHome RunWithOwnHome(const std::string& home, const std::string& umask);

// Lines as the helper writes them to a redirected standard output: each ended by "\n", and
// by "\r\n" on Windows.
std::string LogText(Build build, const std::vector<std::string>& lines);
// Splits text into lines at "\n", taking off one "\r" before it; a last line without a line
// break counts as well.
std::vector<std::string> SplitLines(const std::string& text);
// A log file's lines without their times and process ids; a line without them fails the case.
// The ids, one a line, go to processIds when it is given.
std::vector<std::string> Unstamped(const std::string& content,
                                   std::vector<long>* processIds = nullptr);
// Rows with their trailing blanks removed.
std::vector<std::string> Trimmed(const std::vector<std::string>& rows);
// Bytes as hex pairs, upper case, as the converter records what it received.
std::string Hex(const std::string& bytes);
bool ReadFile(const std::string& path, std::string& content);
void WriteFile(const std::string& path, const std::string& content);

}  // namespace e2e
