// Natively the helper inherits whatever its caller leaves it: ignored signals, closed standard
// descriptors, a TMPDIR that does not work, a umask, a terminal with job control. None of it may
// change the run: the exit code is the converter's, the lines reach the log, and nothing reaches
// the converter that the helper did not send.
//
// These are POSIX matters; a Windows program inherits none of them, so the cases run natively.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

class E2EStartState : public E2E {};

// A "SigIgn:" or "SigBlk:" mask of /proc/<pid>/status.
unsigned long long SignalMask(int pid, const std::string& key) {
  std::string status;
  if (!ReadFile("/proc/" + std::to_string(pid) + "/status", status)) return ~0ull;
  const size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return ~0ull;
  return std::strtoull(status.c_str() + at + key.size() + 2, nullptr, 16);
}

unsigned long long Bit(int signal) { return 1ull << (signal - 1); }

// An ignored SIGCHLD lets the system reap the converter itself: the helper must still give the
// converter's code, and the converter must start with every signal at its default.
TEST_P(E2EStartState, IgnoredSigchldChangesNothing) {
  sandbox->SetUpSession("Orders", "operation Working\npause 2500\nexit 7\n");
  RunOptions options;
  options.ignoredSignals = {SIGCHLD, SIGUSR1, SIGALRM};
  Outcome outcome;
  std::thread run([&] { outcome = sandbox->RunRedirected({"/Session:Orders"}, options); });
  bool ready = sandbox->WaitForReady(RunLimit(build()));
  // Once the helper has opened the command pipe, the converter has started its thread for it:
  // a thread's start may block signals for a moment, and the masks are read after it.
  const auto deadline = std::chrono::steady_clock::now() + RunLimit(build());
  while (ready && sandbox->ReadRecord().Count("command-client") == 0) {
    ready = std::chrono::steady_clock::now() < deadline;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const std::vector<std::string> pids = sandbox->ReadRecord().All("pid");
  const int converter = pids.size() == 1 ? std::atoi(pids[0].c_str()) : -1;
  const unsigned long long ignored = converter > 0 ? SignalMask(converter, "SigIgn") : ~0ull;
  const unsigned long long blocked = converter > 0 ? SignalMask(converter, "SigBlk") : ~0ull;
  run.join();
  ASSERT_TRUE(ready);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 7);
  EXPECT_EQ(outcome.output, LogText(build(), {"Tavrenwick command line helper.", "Working"}));
  // The stand-in converter ignores SIGINT, SIGQUIT and SIGPIPE itself; nothing else may be
  // ignored, least of all what the helper's caller ignored.
  EXPECT_EQ(ignored & ~(Bit(SIGINT) | Bit(SIGQUIT) | Bit(SIGPIPE)), 0ull) << std::hex << ignored;
  EXPECT_EQ(blocked, 0ull) << std::hex << blocked;
}

// A closed standard descriptor must not be taken by a socket of the run: the helper's lines
// would go into it, and into the converter's command pipe.
struct ClosedDescriptors {
  const char* name;
  std::vector<int> fds;
  bool logKept;  // standard output stays open, so the log holds the lines
};

const ClosedDescriptors kClosedDescriptors[] = {
    {"Input", {0}, true},
    {"Output", {1}, false},
    {"All", {0, 1, 2}, false},
};

class E2EClosedDescriptors : public E2EWith<ClosedDescriptors> {};

TEST_P(E2EClosedDescriptors, NothingReachesTheConverterAndTheCodeComesBack) {
  sandbox->SetUpSession("Orders", "operation First\nprogress 50\nerror Second\n" +
                                      std::string(kLetHelperRead) + "exit 6\n");
  RunOptions options;
  options.closedDescriptors = row().fds;
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 6);
  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("received"), 0u) << record.Dump();
  EXPECT_EQ(record.One("exit"), "6");
  EXPECT_EQ(outcome.output,
            row().logKept ? LogText(build(), {"Tavrenwick command line helper.", "First", "Second"})
                          : std::string());
}

INSTANTIATE_TEST_SUITE_P(, E2EClosedDescriptors, OnBuilds({Build::Native}, kClosedDescriptors),
                         CaseName<ClosedDescriptors>);

// ---------------------------------------------------------------------------------------------
// TMPDIR: the run's folder goes there when it can, and to /tmp when it cannot; the run is the
// same either way.

// The longest TMPDIR whose run folder leaves room for the pipe names in a socket's 107 bytes:
// "/Tavrenwick_Cons.XXXXXX/" and "{GUID}_Command" take 70 of them.
constexpr size_t kLongestTmpdir = 37;

struct Tmpdir {
  const char* name;
  size_t length;      // an existing folder of a path this long; 0 for the path below
  const char* path;   // used when length is 0
  bool usedForPipes;  // the pipes go into it; otherwise into /tmp
  // The existing folder's mode; 0 leaves it as it was made. Others who may rename entries in
  // a folder could put a folder of their own in place of the run's: one that is not private
  // is used only when the sticky bit keeps each user to their own entries.
  mode_t mode = 0;
  // TMPDIR is a link, in the sticky folder above the existing one, that names it.
  bool link = false;
  // Who owns the link, or without one the folder above the existing one; 0 leaves it root's.
  // Whoever owns an entry of the path may put another in its place during the run.
  uid_t owner = 0;
};

// A user other than the one that runs the tests, and no group of theirs.
constexpr uid_t kAnotherUser = 65534;

const Tmpdir kTmpdirs[] = {
    {"Missing", 0, "/nonexistent/dir", false},
    {"Relative", 0, "relative/dir", false},
    {"LongestThatFits", kLongestTmpdir, nullptr, true},
    {"OneTooLong", kLongestTmpdir + 1, nullptr, false},
    {"FortyCharacters", 40, nullptr, false},
    {"FarTooLong", 90, nullptr, false},
    {"Private", 30, nullptr, true, 0700},
    {"OthersWriteWithSticky", 30, nullptr, true, 01777},
    {"OthersWriteWithoutSticky", 30, nullptr, false, 0777},
    {"GroupWritesWithoutSticky", 30, nullptr, false, 0770},
    {"OwnLinkToAPrivateFolder", 30, nullptr, true, 0700, true},
    // The link is safe where it stands, but what it names is not: the folder it leads to counts.
    {"OwnLinkToAFolderOthersWriteWithoutSticky", 30, nullptr, false, 0777, true},
    {"AnotherUsersLinkInAStickyFolder", 30, nullptr, false, 0700, true, kAnotherUser},
    {"AnotherUsersFolderOnThePath", 30, nullptr, false, 0700, false, kAnotherUser},
};

class E2ETmpdir : public E2EWith<Tmpdir> {
 protected:
  void TearDown() override {
    if (!m_base.empty()) {
      std::error_code ignored;
      fs::remove_all(m_base, ignored);
    }
    E2EWith::TearDown();
  }

  // A folder whose path is exactly length bytes long, below a private folder in /tmp.
  std::string FolderOfLength(size_t length) {
    char pattern[] = "/tmp/tw-tmpdir.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      ADD_FAILURE() << std::strerror(errno);
      return std::string();
    }
    m_base = pattern;
    const size_t rest = length - m_base.size() - 1;
    const std::string path = m_base + "/" + std::string(rest, 'd');
    fs::create_directories(path);
    EXPECT_EQ(path.size(), length);
    return path;
  }

  std::string m_base;
};

TEST_P(E2ETmpdir, RunIsTheSameAndThePipesFitTheirSockets) {
  const Tmpdir& tmpdir = row();
  sandbox->SetUpSession("Orders", "operation Working\n" + std::string(kLetHelperRead) + "exit 3\n");
  if (tmpdir.owner != 0 && ::geteuid() != 0) {
    GTEST_SKIP() << "only root can give an entry to another user";
  }
  std::string folder = tmpdir.length > 0 ? FolderOfLength(tmpdir.length) : tmpdir.path;
  if (tmpdir.mode != 0) {
    ASSERT_EQ(::chmod(folder.c_str(), tmpdir.mode), 0) << std::strerror(errno);
  }
  if (tmpdir.link) {
    ASSERT_EQ(::chmod(m_base.c_str(), 01777), 0) << std::strerror(errno);
    const std::string link = m_base + "/link";
    ASSERT_EQ(::symlink(folder.c_str(), link.c_str()), 0) << std::strerror(errno);
    if (tmpdir.owner != 0) {
      ASSERT_EQ(::lchown(link.c_str(), tmpdir.owner, static_cast<gid_t>(-1)), 0)
          << std::strerror(errno);
    }
    folder = link;
  } else if (tmpdir.owner != 0) {
    ASSERT_EQ(::chown(m_base.c_str(), tmpdir.owner, static_cast<gid_t>(-1)), 0)
        << std::strerror(errno);
  }
  RunOptions options;
  options.environment["TMPDIR"] = folder;
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_EQ(outcome.output, LogText(build(), {"Tavrenwick command line helper.", "Working"}));

  const std::vector<std::string> args = sandbox->ReadRecord().Arguments();
  ASSERT_EQ(args.size(), 4u) << sandbox->ReadRecord().Dump();
  const std::string root = tmpdir.usedForPipes ? folder : "/tmp";
  for (const std::string& arg : {args[2], args[3]}) {
    const std::string path = arg.substr(arg.find(':') + 1);
    EXPECT_EQ(path.rfind(root + "/Tavrenwick_Cons.", 0), 0u) << path;
    EXPECT_LE(path.size(), 107u) << path;
  }
  if (tmpdir.length > 0) {
    EXPECT_TRUE(fs::is_empty(folder)) << "the run's folder was left behind in " << folder;
  }
}

INSTANTIATE_TEST_SUITE_P(, E2ETmpdir, OnBuilds({Build::Native}, kTmpdirs), CaseName<Tmpdir>);

// No private folder can be made anywhere: nothing starts, and the helper says why. /tmp is made
// read-only for the helper alone in a mount namespace of its own. It stays visible, since the
// build tree, and with it the helper, may well be in it.
TEST_P(E2EStartState, NoPrivateFolderAnywhereStartsNothing) {
  const std::vector<std::string> launcher = {
      "unshare",
      "--user",
      "--map-root-user",
      "--mount",
      "sh",
      "-c",
      "mount --bind /tmp /tmp && mount -o remount,bind,ro /tmp && exec \"$@\"",
      "sh"};
  std::vector<std::string> probe = launcher;
  probe.push_back("true");
  std::string command;
  for (const std::string& word : probe) command += "'" + word + "' ";
  if (std::system((command + ">/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "this system lets no test make /tmp read-only in a namespace of its own";
  }
  sandbox->SetUpSession("Orders", "operation Working\nexit 3\n");
  RunOptions options;
  options.launcher = launcher;
  options.environment["TMPDIR"] = "/nonexistent/dir";
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_EQ(lines.size(), 2u) << outcome.output;
  EXPECT_EQ(lines[0], "Tavrenwick command line helper.");
  EXPECT_EQ(lines[1].rfind("-- Error creating status pipe: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(std::strerror(EROFS)), std::string::npos) << lines[1];
  EXPECT_FALSE(sandbox->RecordExists()) << "a converter was started:\n"
                                        << sandbox->ReadRecord().Dump();
}

// ---------------------------------------------------------------------------------------------
// The umask: the folders that the helper makes for itself, the pipes' folder of each run and the
// lock's folder in the user's home, are the user's own with mode 0700 whatever the caller's
// umask takes away; one that takes the owner's execute bit would leave a folder the helper then
// refuses as not private.

const char kTakesExecuteBit[] = "0177";

// Runs the helper under a umask.
std::vector<std::string> UnderUmask(const std::string& mask) {
  return {"sh", "-c", "umask " + mask + " && exec \"$@\"", "sh"};
}

TEST_P(E2EStartState, UmaskThatTakesTheExecuteBitChangesNothing) {
  sandbox->SetUpSession("Orders", "operation Working\n" + std::string(kLetHelperRead) + "exit 3\n");
  RunOptions options;
  options.launcher = UnderUmask(kTakesExecuteBit);
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3) << outcome.log;
  EXPECT_EQ(outcome.output, LogText(build(), {"Tavrenwick command line helper.", "Working"}));
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), "3") << sandbox->ReadRecord().Dump();
}

// The lock's folder, "<home>/.Tavrenwick_Cons" with the home directory from the user database,
// as the helper finds it or makes it: one that a run made under such a umask before the helper
// minded it (the user's own with nothing for others, but without its execute bit) is mended,
// and the lock is taken as ever; one that grants others anything is left as it is and refused.
struct LockFolder {
  const char* name;
  mode_t before;  // the folder's mode before the run; 0: there is none
  const char* umask;
  mode_t after;
  bool refused;  // the run says that the folder is not private, and goes on without the lock
};

const LockFolder kLockFolders[] = {
    {"MadeUnderAUmaskThatTakesTheExecuteBit", 0, kTakesExecuteBit, 0700, false},
    {"LeftWithoutItsExecuteBit", 0600, "022", 0700, false},
    {"LeftWithoutItsExecuteBitUnderThatUmask", 0600, kTakesExecuteBit, 0700, false},
    {"LeftReadableAlone", 0400, "022", 0700, false},
    {"LeftPrivate", 0700, kTakesExecuteBit, 0700, false},
    {"LeftOpenToTheGroup", 0640, "022", 0640, true},
    {"LeftWholeForTheGroup", 0770, "022", 0770, true},
};

// Every run on the machine shares the user's home, so the helper gets one of the case's own.
class E2ELockFolder : public E2EWith<LockFolder> {
 protected:
  void SetUp() override {
    E2EWith::SetUp();
    m_home = sandbox->Root() + "/home";
    fs::create_directories(m_home);
    ASSERT_EQ(::chmod(m_home.c_str(), 0755), 0) << std::strerror(errno);
    m_own = RunWithOwnHome(m_home, row().umask);
    if (m_own.launcher.empty()) {
      GTEST_SKIP() << "this system lets no test mount a home of its own in a namespace";
    }
  }

  std::string Folder() const { return m_home + "/.Tavrenwick_Cons"; }
  mode_t FolderMode() const {
    struct stat info {};
    if (::lstat(Folder().c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return 0;
    return info.st_mode & 07777;
  }

  std::string m_home;
  OwnHome m_own;
};

TEST_P(E2ELockFolder, IsPrivateOrRefused) {
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, "Orders",
                      "operation Working\n" + std::string(kLetHelperRead) + "exit 3\n");
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home);
  settings.singleInstance = 1;
  sandbox->WriteSettings(settings);
  if (row().before != 0) {
    ASSERT_EQ(::mkdir(Folder().c_str(), 0700), 0) << std::strerror(errno);
    ASSERT_EQ(::chmod(Folder().c_str(), row().before), 0) << std::strerror(errno);
  }
  RunOptions options;
  options.launcher = m_own.launcher;
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3) << outcome.log;
  std::vector<std::string> lines = {"Tavrenwick command line helper."};
  if (row().refused) {
    lines.push_back("-- Cannot take the lock of session \"Orders\": the folder " + m_own.seenAs +
                    "/.Tavrenwick_Cons is not the user's own and private. The run goes on "
                    "without it.");
  }
  lines.push_back("Working");
  EXPECT_EQ(outcome.output, LogText(build(), lines));
  EXPECT_EQ(FolderMode(), row().after) << std::oct << FolderMode();
  // The lock's file is in the folder that the run took, and only there.
  EXPECT_EQ(fs::is_empty(Folder()), row().refused);
}

INSTANTIATE_TEST_SUITE_P(, E2ELockFolder, OnBuilds({Build::Native}, kLockFolders),
                         CaseName<LockFolder>);

// ---------------------------------------------------------------------------------------------
// Job control: the converter runs in a process group of its own, which is not the terminal's
// foreground group.

// Reading the terminal would halt it; its standard input is /dev/null, which ends at once.
TEST_P(E2EStartState, ConverterThatReadsItsStandardInputGetsItsEnd) {
  sandbox->SetUpSession("Orders",
                        "read-input\noperation Read\n" + std::string(kLetHelperRead) + "exit 3\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 3);
  EXPECT_EQ(sandbox->ReadRecord().One("input"), "0");
  EXPECT_TRUE(terminal->WaitForText("Read", std::chrono::seconds(5))) << terminal->ScreenDump();
}

// With "stty tostop" a write to the terminal halts it, and it would never go on: the helper ends
// it and says so, instead of waiting forever.
TEST_P(E2EStartState, ConverterHaltedByJobControlIsEndedNotWaitedForForever) {
  const std::string home = sandbox->SetUpSession(
      "Orders", "operation Working\nsay Hello from the converter\noperation Not reached\nexit 3\n");
  RunOptions options;
  options.terminalSetup = "stty tostop";
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"}, options);
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), ShellCode(-1));
  EXPECT_TRUE(terminal->WaitForText("-- Error: the converter was halted by the terminal's job",
                                    std::chrono::seconds(5)))
      << terminal->ScreenDump();
  EXPECT_TRUE(sandbox->RunningConverters(home).empty());
  EXPECT_EQ(sandbox->ReadRecord().Count("exit"), 0u) << sandbox->ReadRecord().Dump();
}

// POSIX matters only, as said at the top.
INSTANTIATE_TEST_SUITE_P(, E2EStartState, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
