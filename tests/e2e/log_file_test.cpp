// The log file of a session (LogFile): every run appends the lines a redirected output gets,
// from its first line to its last, each led by the local time, whatever standard output is;
// two runs append whole lines. And the first lines of a run: the values of the settings that
// were passed over, a log file that cannot be written, and the limits in force.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// Writes settings as registry export text into a sandbox, runs the helper there and compares the
// log file on disk with what the run printed. The helpers above the fixture encode a value for
// that text and take the time off each line read back. The fixture turns a path into a setting and
// installs converter, session and settings, which a case needs in place before it starts a run.
// Some cases read only the printed lines, where a refused log file or the limits are announced.
const char kManagerKey[] = "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager]";

// A REG_EXPAND_SZ of ASCII text: UTF-16LE with its NUL, as hex(2).
std::string ExpandSz(const std::string& text) {
  static const char kHex[] = "0123456789abcdef";
  std::string out = "hex(2):";
  // The added NUL goes through the loop like any other character and becomes the terminator. The
  // high byte is fixed at 00, which is why only ASCII works: "A" gives hex(2):41,00,00,00.
  for (char c : text + '\0') {
    out += kHex[(c >> 4) & 0xF];
    out += kHex[c & 0xF];
    out += ",00,";
  }
  // Each character leaves a comma behind it, and the NUL ensures there is at least one, so this
  // drops the last comma even for an empty text.
  out.pop_back();
  return out;
}

class E2ELogFile : public E2E {
 protected:
  // HomeDir for a session, and the log file's setting beside the other lines.
  std::string SetUp(const std::string& session, const std::string& script,
                    const std::string& logLines) {
    const std::string home = sandbox->InstallConverter();
    sandbox->AddSession(home, session, script);
    Settings settings;
    settings.homeDir = sandbox->SettingPath(home);
    settings.rawLines = logLines;
    sandbox->WriteSettings(settings);
    return home;
  }
  std::string LogDir() {
    const std::string dir = sandbox->Root() + "/logs";
    std::filesystem::create_directories(dir);
    return dir;
  }
};

TEST_P(E2ELogFile, HoldsTheRedirectedLinesWithTheirTimes) {
  // {session} with characters that no Windows file name can hold.
  const std::string session = "Orders: A|B";
  SetUp(session,
        std::string("operation Working\nerror Row 7 is bad\nprogress 50\n") + kLetHelperRead +
            "exit 3\n",
        LogFileSetting(sandbox->ProgramPath(LogDir()) + (build() == Build::Win32 ? "\\" : "/") +
                       "{session}.log"));
  const Outcome outcome = sandbox->RunRedirected({"/Session:" + session});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  std::string content;
  ASSERT_TRUE(ReadFile(LogDir() + "/Orders_ A_B.log", content)) << outcome.log;
  std::vector<std::string> expected = SplitLines(outcome.log);
  expected.erase(expected.begin());  // the banner comes before the run
  EXPECT_EQ(Unstamped(content), expected) << content;
  EXPECT_EQ(content.find("\r\n") != std::string::npos, build() == Build::Win32) << content;

  // A second run appends to the same file.
  const Outcome again = sandbox->RunRedirected({"/Session:" + session});
  ASSERT_TRUE(again.finished);
  ASSERT_TRUE(ReadFile(LogDir() + "/Orders_ A_B.log", content));
  std::vector<std::string> twice = expected;
  std::vector<std::string> second = SplitLines(again.log);
  twice.insert(twice.end(), second.begin() + 1, second.end());
  EXPECT_EQ(Unstamped(content), twice) << content;
}

TEST_P(E2ELogFile, ConsoleRunIsRecordedToo) {
  SetUp("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n",
        LogFileSetting(sandbox->ProgramPath(LogDir() + "/run.log")));
  auto terminal = sandbox->StartInTerminal({"/Session:Orders"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), 3);
  // The console is as it was.
  std::vector<std::string> rows = Trimmed(terminal->Rows());
  std::vector<std::string> screen = {"Tavrenwick command line helper.", "", "Working"};
  screen.resize(rows.size());
  EXPECT_EQ(rows, screen) << terminal->ScreenDump();
  std::string content;
  ASSERT_TRUE(ReadFile(LogDir() + "/run.log", content));
  EXPECT_EQ(MaskRunTimes(LogText(build(), Unstamped(content))),
            LogText(build(), {StartedLine("Orders"), "Working", EndedLine(3)}))
      << content;
}

TEST_P(E2ELogFile, TwoRunsAtOnceInterleaveWholeLines) {
  const std::string script = "flood 3000\nexit 0\n";
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, "A", script);
  sandbox->AddSession(home, "B", script);
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home);
  settings.logFile = sandbox->ProgramPath(LogDir() + "/both.log");
  sandbox->WriteSettings(settings);
  RunOptions quiet;
  quiet.record = false;
  Outcome a;
  Outcome b;
  std::thread first([&] { a = sandbox->RunRedirected({"/Session:A"}, quiet); });
  b = sandbox->RunRedirected({"/Session:B"}, quiet);
  first.join();
  ASSERT_TRUE(a.finished && b.finished);
  std::string content;
  ASSERT_TRUE(ReadFile(LogDir() + "/both.log", content));
  std::vector<long> processIds;
  const std::vector<std::string> lines = Unstamped(content, &processIds);
  static const std::regex whole(
      R"(Row block \d+|-- Session "[AB]" started .*|-- Exit code 0 after .*)");
  size_t rows = 0;
  for (const std::string& line : lines) {
    EXPECT_TRUE(std::regex_match(line, whole)) << "a line in pieces: " << line;
    if (line.rfind("Row block", 0) == 0) ++rows;
  }
  EXPECT_EQ(rows, 3000u);
  EXPECT_EQ(lines.size(), 3004u);
  // The process id tells the two runs apart: each run's first line names one id, which stands
  // on each of that run's lines, and the two ids differ.
  std::map<long, std::vector<std::string>> byProcess;
  for (size_t i = 0; i < lines.size(); ++i) byProcess[processIds[i]].push_back(lines[i]);
  ASSERT_EQ(byProcess.size(), 2u) << content;
  std::vector<std::string> sessions;
  for (const auto& run : byProcess) {
    ASSERT_EQ(run.second.size(), 1502u);
    sessions.push_back(run.second.front().substr(0, 15));
    EXPECT_EQ(run.second.back().rfind("-- Exit code 0 after ", 0), 0u) << run.second.back();
  }
  std::sort(sessions.begin(), sessions.end());
  EXPECT_EQ(sessions, (std::vector<std::string>{"-- Session \"A\" ", "-- Session \"B\" "}));
}

// With {date}, each day's runs of a session go to a file of that day: the run's start date.
TEST_P(E2ELogFile, DateInItsNameGivesAFilePerDay) {
  const char separator = build() == Build::Win32 ? '\\' : '/';
  SetUp("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n",
        LogFileSetting(sandbox->ProgramPath(LogDir()) + separator + "{session}-{date}.log"));
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  // The date of the run's first line names the file.
  static const std::regex started(R"(-- Session "Orders" started (\d{4}-\d\d-\d\d) .*)");
  std::smatch match;
  const std::vector<std::string> lines = SplitLines(outcome.log);
  ASSERT_GE(lines.size(), 2u) << outcome.log;
  ASSERT_TRUE(std::regex_match(lines[1], match, started)) << outcome.log;
  std::string content;
  EXPECT_TRUE(ReadFile(LogDir() + "/Orders-" + match[1].str() + ".log", content))
      << "no log file of the run's date";
  EXPECT_EQ(Unstamped(content).size(), 3u) << content;
}

// Windows drops the dots and blanks that end a file name, so "T5 Dots." would write into the
// file of "T5 Dots". Where {session} ends the path they are written as "_"; before an extension
// they stay, as the name is then one of its own. The runs share one folder, and each file must
// hold its own run's lines alone.
struct TrailingCase {
  const char* session;
  const char* pattern;  // the last part of LogFile
  const char* file;     // the file the run writes
  const char* line;     // the converter's line of the run
  int code;
};

const TrailingCase kTrailingCases[] = {
    {"T5 Dots", "{session}", "T5 Dots", "Plain", 4},
    {"T5 Dots.", "{session}", "T5 Dots_", "Dot", 5},
    {"T5 Trail ", "{session}", "T5 Trail_", "Blank", 6},
    {"T5 Dots.", "{session}.log", "T5 Dots..log", "Extension", 7},
};

TEST_P(E2ELogFile, TrailingDotsAndBlanksOfTheSessionKeepItsFileApart) {
  const std::string home = sandbox->InstallConverter();
  const std::string dir = sandbox->ProgramPath(LogDir()) + (build() == Build::Win32 ? "\\" : "/");
  std::map<std::string, std::vector<std::string>> expected;
  for (const TrailingCase& row : kTrailingCases) {
    SCOPED_TRACE(std::string("session \"") + row.session + "\", " + row.pattern);
    sandbox->AddSession(home, row.session,
                        std::string("operation ") + row.line + "\n" + kLetHelperRead + "exit " +
                            std::to_string(row.code) + "\n");
    Settings settings;
    settings.homeDir = sandbox->SettingPath(home);
    settings.logFile = dir + row.pattern;
    sandbox->WriteSettings(settings);
    const Outcome outcome = sandbox->RunRedirected({std::string("/Session:") + row.session});
    ASSERT_TRUE(outcome.finished) << outcome.log;
    ASSERT_EQ(outcome.exitCode, row.code) << outcome.log;
    ASSERT_EQ(SplitLines(outcome.output),
              (std::vector<std::string>{"Tavrenwick command line helper.", row.line}))
        << outcome.log;
    std::vector<std::string> lines = SplitLines(outcome.log);
    lines.erase(lines.begin());  // the banner comes before the run
    expected[row.file] = lines;
  }
  std::map<std::string, std::vector<std::string>> written;
  for (const auto& entry : std::filesystem::directory_iterator(LogDir())) {
    std::string content;
    ASSERT_TRUE(ReadFile(entry.path().string(), content)) << entry.path();
    written[entry.path().filename().string()] = Unstamped(content);
  }
  EXPECT_EQ(written, expected);
}

TEST_P(E2ELogFile, ThatCannotBeOpenedIsSaidOnceAndTheRunGoesOn) {
  const std::string missing = sandbox->ProgramPath(sandbox->Root() + "/no such folder/x.log");
  SetUp("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n",
        LogFileSetting(missing));
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3) << "the exit code is the converter's";
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_GE(lines.size(), 3u) << outcome.log;
  const std::string start = "-- Cannot write the log file \"" + missing + "\": ";
  EXPECT_EQ(lines[1].substr(0, start.size()), start) << outcome.log;
  const std::string end = ". The run goes on without it.";
  ASSERT_GT(lines[1].size(), start.size() + end.size()) << "no reason:\n" << outcome.log;
  EXPECT_EQ(lines[1].substr(lines[1].size() - end.size()), end) << outcome.log;
  EXPECT_EQ(lines[2], "Working");
}

TEST_P(E2ELogFile, RelativePathIsRefused) {
  SetUp("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n",
        LogFileSetting("logs/x.log"));
  LogDir();
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_EQ(SplitLines(outcome.output)[1],
            "-- Cannot write the log file \"logs/x.log\": the path is not absolute. The run goes "
            "on without it.")
      << outcome.log;
  EXPECT_FALSE(std::filesystem::exists(LogDir() + "/x.log"));
}

TEST_P(E2ELogFile, ExpandableValueTakesTheEnvironment) {
  const std::string value = build() == Build::Win32 ? "%TW_LOGS%\\%TW_UNSET%{session}.log"
                                                    : "%TW_LOGS%/%TW_UNSET%{session}.log";
  SetUp("Nightly", std::string("operation Working\n") + kLetHelperRead + "exit 0\n",
        std::string(kManagerKey) + "\r\n\"LogFile\"=" + ExpandSz(value) + "\r\n\r\n");
  RunOptions options;
  options.environment["TW_LOGS"] = sandbox->ProgramPath(LogDir());
  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.log;
  // A name that is not set stays as written.
  std::string content;
  EXPECT_TRUE(ReadFile(LogDir() + "/%TW_UNSET%Nightly.log", content)) << outcome.log;
  // The three lines are the start, "Working" and the end.
  EXPECT_EQ(Unstamped(content).size(), 3u) << content;
}

// The first lines: the start, each value passed over, the log file that cannot be written, and
// the limits.
TEST_P(E2ELogFile, FirstLinesComeInTheirOrder) {
  const std::string missing = sandbox->ProgramPath(sandbox->Root() + "/no such folder/x.log");
  SetUp("Nightly", std::string("operation Working\n") + kLetHelperRead + "exit 0\n",
        std::string(kManagerKey) + "\r\n\"MaxRunSeconds\"=dword:00000e10\r\n" +
            "\"MaxQuietSeconds\"=\"600\"\r\n\"LogFile\"=" + RegString(missing) + "\r\n\r\n" +
            "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager\\Sessions\\"
            "Nightly]\r\n\"MaxRunSeconds\"=hex(4):10,0e\r\n\r\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0);
  const std::vector<std::string> lines = SplitLines(MaskRunTimes(outcome.log));
  ASSERT_EQ(lines.size(), 8u) << outcome.log;
  const std::string file =
      build() == Build::Native ? " of " + sandbox->Root() + "/config/Corvantic/HKCU.reg" : "";
  const std::string manager = "HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager";
  EXPECT_EQ(lines[1], StartedLine("Nightly"));
  EXPECT_EQ(lines[2], "-- Ignored MaxRunSeconds in " + manager + "\\Sessions\\Nightly" + file +
                          ": a REG_DWORD of 2 bytes, not 4.");
  EXPECT_EQ(lines[3],
            "-- Ignored MaxQuietSeconds in " + manager + file + ": a REG_SZ, not a REG_DWORD.");
  EXPECT_EQ(lines[4].substr(0, 29), "-- Cannot write the log file ") << outcome.log;
  EXPECT_EQ(lines[5], "-- Limits: 1:00:00 in all.");
  EXPECT_EQ(lines[6], "Working");
  EXPECT_EQ(lines[7], EndedLine(0));
}

TEST_P(E2ELogFile, LimitsLineNamesBothLimits) {
  SetUp("Nightly", std::string("operation Working\n") + kLetHelperRead + "exit 0\n",
        std::string(kManagerKey) + "\r\n\"MaxRunSeconds\"=dword:00003840\r\n" +
            "\"MaxQuietSeconds\"=dword:00000258\r\n\r\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(SplitLines(outcome.output)[1], "-- Limits: 4:00:00 in all, 0:10:00 without status.")
      << outcome.log;
}

// A converter's text may hold escape sequences, C0 and C1 alike; a log file that is later shown
// on a terminal must hold none of them, just as a redirected output does.
TEST_P(E2ELogFile, HoldsNoControlCharacterOfTheConvertersText) {
  SetUp("Orders",
        std::string("send <OPERATION>\\x1b[31mRED\\x1b]0;title\\x07 done \\x9b2J\\x85C1"
                    "</OPERATION>\n") +
            kLetHelperRead + "exit 0\n",
        LogFileSetting(sandbox->ProgramPath(LogDir() + "/run.log")));
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.log;
  std::string content;
  ASSERT_TRUE(ReadFile(LogDir() + "/run.log", content)) << outcome.log;
  const std::string ends = build() == Build::Win32 ? "\r\n" : "\n";
  for (size_t i = 0; i < content.size(); ++i) {
    const auto c = static_cast<unsigned char>(content[i]);
    EXPECT_FALSE((c < 0x20 || c == 0x7F) && ends.find(static_cast<char>(c)) == std::string::npos)
        << "a control character at " << i << ":\n"
        << content;
    const auto next = i + 1 < content.size() ? static_cast<unsigned char>(content[i + 1]) : 0;
    EXPECT_FALSE(c == 0xC2 && next >= 0x80 && next <= 0x9F) << "a C1 character at " << i << ":\n"
                                                            << content;
  }
  // The text itself is there, as the redirected output shows it.
  std::vector<std::string> expected = SplitLines(outcome.log);
  expected.erase(expected.begin());  // the banner comes before the run
  EXPECT_EQ(Unstamped(content), expected) << content;
  EXPECT_NE(content.find("[31mRED"), std::string::npos) << content;
}

// The empty first argument leaves the suite without a prefix; each case runs once for every build
// that EveryBuild gives.
INSTANTIATE_TEST_SUITE_P(, E2ELogFile, EveryBuild(), BuildParamName);

// A log file that takes no write (a full disk) is given up at its first write: said once, on
// standard output, after the lines that came before it, and the run goes on to the converter's
// own code.
class E2ELogFileFull : public E2ELogFile {};

TEST_P(E2ELogFileFull, IsSaidOnceInItsPlaceAndTheRunGoesOn) {
  SetUp("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n",
        LogFileSetting("/dev/full"));
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3) << "the exit code is the converter's";
  const std::vector<std::string> lines = SplitLines(MaskRunTimes(outcome.log));
  const std::vector<std::string> expected = {
      "Tavrenwick command line helper.", StartedLine("Orders"),
      "-- Cannot write the log file \"/dev/full\": No space left on device. The run goes on "
      "without it.",
      "Working", EndedLine(3)};
  EXPECT_EQ(lines, expected) << outcome.log;
}

// /dev/full is a Linux device.
INSTANTIATE_TEST_SUITE_P(, E2ELogFileFull, ::testing::Values(Build::Native), BuildParamName);

// On Windows the log file is shared for deletion, so that another program may rename it (a log
// rotation, say) while a run goes on; the rest of the run's lines then go into the renamed file.
// Wine keeps share modes between Windows programs only (a Linux rename would pass over them), so
// the rename is made by Wine's cmd in the same prefix. Natively nothing holds a rename up.
class E2ELogFileRenamed : public E2ELogFile {};

TEST_P(E2ELogFileRenamed, ByAnotherProgramWhileTheRunGoesOn) {
  const std::string before = LogDir() + "/run.log";
  const std::string after = LogDir() + "/run.old.log";
  SetUp(
      "Orders",
      std::string("operation Before\npause 10000\noperation After\n") + kLetHelperRead + "exit 3\n",
      LogFileSetting(sandbox->ProgramPath(before)));
  Outcome outcome;
  std::thread run([&] { outcome = sandbox->RunRedirected({"/Session:Orders"}); });
  const auto deadline = std::chrono::steady_clock::now() + RunLimit(build());
  std::string content;
  while ((!ReadFile(before, content) || content.find("Before") == std::string::npos) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const Outcome moved = sandbox->RunCommandRedirected(sandbox->ProgramCommand(
      {"cmd", "/c", "move", sandbox->ProgramPath(before), sandbox->ProgramPath(after)}));
  std::string renamedEarly;
  const bool renamed = ReadFile(after, renamedEarly);
  run.join();
  ASSERT_NE(content.find("Before"), std::string::npos) << "the run's line never reached the file";
  ASSERT_TRUE(outcome.finished) << outcome.log;
  EXPECT_EQ(outcome.exitCode, 3) << outcome.log;
  EXPECT_TRUE(moved.finished && moved.exitCode == 0)
      << "the log file could not be renamed while the run had it open:\n"
      << moved.output << moved.errors;
  ASSERT_TRUE(renamed) << "no renamed file";
  ASSERT_EQ(renamedEarly.find("After"), std::string::npos)
      << "the converter's pause was over before the rename; the case shows nothing";
  EXPECT_FALSE(std::filesystem::exists(before)) << "the run made its file again";
  ASSERT_TRUE(ReadFile(after, content));
  EXPECT_EQ(MaskRunTimes(LogText(build(), Unstamped(content))),
            LogText(build(), {StartedLine("Orders"), "Before", "After", EndedLine(3)}))
      << content;
}

INSTANTIATE_TEST_SUITE_P(, E2ELogFileRenamed, ::testing::Values(Build::Win32), BuildParamName);

// Natively the log file is made for the user alone, whatever the umask leaves, and is never
// reached through a symbolic link: a link in its place could make the helper append to any
// file the user may write.
class E2ELogFileNative : public E2ELogFile {};

TEST_P(E2ELogFileNative, IsMadeForTheUserAloneUnderAUsualUmask) {
  SetUp("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n",
        LogFileSetting(LogDir() + "/run.log"));
  RunOptions options;
  options.launcher = {"sh", "-c", "umask 022 && exec \"$@\"", "sh"};
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3) << outcome.log;
  struct stat info {};
  ASSERT_EQ(::lstat((LogDir() + "/run.log").c_str(), &info), 0) << outcome.log;
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u) << std::oct << (info.st_mode & 07777);
}

TEST_P(E2ELogFileNative, LinkInItsPlaceIsNotFollowed) {
  const std::string target = LogDir() + "/target.txt";
  WriteFile(target, "the target's own line\n");
  ASSERT_EQ(::symlink(target.c_str(), (LogDir() + "/run.log").c_str()), 0) << std::strerror(errno);
  SetUp("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n",
        LogFileSetting(LogDir() + "/run.log"));
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3) << "the run goes on without it";
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_GE(lines.size(), 3u) << outcome.log;
  EXPECT_EQ(lines[1], "-- Cannot write the log file \"" + LogDir() +
                          "/run.log\": " + std::strerror(ELOOP) + ". The run goes on without it.")
      << outcome.log;
  EXPECT_EQ(lines[2], "Working");
  std::string content;
  ASSERT_TRUE(ReadFile(target, content));
  EXPECT_EQ(content, "the target's own line\n");
}

INSTANTIATE_TEST_SUITE_P(, E2ELogFileNative, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
