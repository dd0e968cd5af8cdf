// SingleInstance: while a run of a session goes on, another run of the same session by the same
// user is not started; it says which process holds the session and ends with 170 on Windows
// (ERROR_BUSY) and 75 natively (EX_TEMPFAIL). The lock goes with the helper however it ends,
// and nothing the converter starts keeps it.
//
// The lock lives in the user's own folder, which every case and every build tree on this machine
// shares, so each case names its sessions after its own process.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <thread>

#include "harness.h"

namespace e2e {
namespace {

// Works until Ctrl+C, which ends it with 0.
const char kWorking[] = "operation Working\npause 120000\nexit 9\n";
// What a run that is let through does, once the holder is under way.
const char kQuick[] = "exit 7\n";
constexpr int kQuickCode = 7;

std::string OwnName(const std::string& base) { return base + " " + std::to_string(::getpid()); }

std::string Upper(const std::string& original) {
  std::string name = original;
  for (char& c : name) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return name;
}

class E2ESingleInstance : public E2E {
 protected:
  int BusyCode() const { return build() == Build::Win32 ? 170 : 75; }

  // The helper of the first run, in a terminal, once its converter is at work.
  std::unique_ptr<Terminal> StartHolder(const std::string& name) {
    auto terminal = sandbox->StartInTerminal({"/Session:" + name});
    EXPECT_TRUE(terminal->WaitForText("Working", RunLimit(build()))) << terminal->ScreenDump();
    return terminal;
  }

  void EndHolder(Terminal& terminal) {
    terminal.PressCtrlC();
    ASSERT_TRUE(terminal.WaitForExit(RunLimit(build()))) << terminal.ScreenDump();
    EXPECT_EQ(terminal.ExitCode(), 0) << terminal.ScreenDump();
  }

  // The run was refused, framed by its first and last line, and started no converter: the
  // record still holds the one start of the holder's converter.
  void ExpectRefused(const Outcome& outcome, const std::string& name) {
    ASSERT_TRUE(outcome.finished) << outcome.log;
    EXPECT_EQ(outcome.exitCode, ShellCode(build(), BusyCode())) << outcome.log;
    const std::vector<std::string> lines = SplitLines(MaskRunTimes(outcome.log));
    ASSERT_EQ(lines.size(), 4u) << outcome.log;
    EXPECT_EQ(lines[0], "Tavrenwick command line helper.");
    EXPECT_EQ(lines[1], StartedLine(name));
    std::smatch match;
    // The names of these cases hold letters, digits and blanks, which stand for themselves.
    ASSERT_TRUE(std::regex_match(lines[2], match,
                                 std::regex("-- Session \"" + name +
                                            R"(" is already running \(process ([0-9]+)\): )"
                                            R"(this run was not started\.)")))
        << outcome.log;
    // Natively the holder is known: the helper that started the recorded converter.
    if (build() == Build::Native) {
      EXPECT_EQ(match[1].str(), std::to_string(sandbox->HelperOfConverter())) << outcome.log;
    }
    EXPECT_EQ(lines[3], EndedLine(LoggedCode(build(), BusyCode())));
    EXPECT_EQ(sandbox->ReadRecord().Count("pid"), 1u) << sandbox->ReadRecord().Dump();
  }

  // The run was let through: its converter ran and gave its code, and nothing was said about
  // the lock.
  void ExpectStarted(const Outcome& outcome, size_t convertersSoFar) {
    ASSERT_TRUE(outcome.finished) << outcome.log;
    EXPECT_EQ(outcome.exitCode, kQuickCode) << outcome.log;
    EXPECT_EQ(outcome.output.find("already running"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.output.find("lock"), std::string::npos) << outcome.log;
    EXPECT_EQ(sandbox->ReadRecord().Count("pid"), convertersSoFar) << sandbox->ReadRecord().Dump();
  }

  std::string Configure(const std::string& name, Settings settings) {
    const std::string home = sandbox->InstallConverter();
    sandbox->AddSession(home, name, kWorking);
    settings.homeDir = sandbox->SettingPath(home);
    sandbox->WriteSettings(settings);
    return home;
  }
};

Settings SingleInstanceOn() {
  Settings settings;
  settings.singleInstance = 1;
  return settings;
}

TEST_P(E2ESingleInstance, SecondRunIsRefusedAndARunAfterTheFirstStarts) {
  const std::string name = OwnName("Nightly Orders");
  const std::string home = Configure(name, SingleInstanceOn());
  auto holder = StartHolder(name);
  ASSERT_FALSE(HasFailure());

  ExpectRefused(sandbox->RunRedirected({"/Session:" + name}), name);

  EndHolder(*holder);
  sandbox->AddSession(home, name, kQuick);
  ExpectStarted(sandbox->RunRedirected({"/Session:" + name}), 2);
}

TEST_P(E2ESingleInstance, AKilledHolderLeavesNoLockBehind) {
  const std::string name = OwnName("Nightly Orders");
  const std::string home = Configure(name, SingleInstanceOn());
  auto holder = StartHolder(name);
  ASSERT_FALSE(HasFailure());
  sandbox->AddSession(home, name, kQuick);

  ASSERT_TRUE(sandbox->KillHelperOutright());
  // A kill is done once the helper has ended; the next run, at once after that, finds the lock
  // free: the system let it go with the helper.
  ASSERT_TRUE(holder->WaitForExit(RunLimit(build()))) << holder->ScreenDump();
  ExpectStarted(sandbox->RunRedirected({"/Session:" + name}), 2);
}

// One log file for the session: the refused run's lines land in the holder's file, and only the
// process id at their head tells them from the holder's. The refused run's three lines carry an
// id of their own, its busy line names the holder's, and its last line, with the refused code,
// is not taken for the holder's: the holder's own lines end with its own last line, after the
// stop that ended it.
TEST_P(E2ESingleInstance, RefusedRunIsToldApartInTheSharedLogFile) {
  const std::string name = OwnName("Nightly Orders");
  const std::string log = sandbox->Root() + "/run.log";
  Settings settings = SingleInstanceOn();
  settings.logFile = sandbox->ProgramPath(log);
  Configure(name, settings);
  auto holder = StartHolder(name);
  ASSERT_FALSE(HasFailure());
  ExpectRefused(sandbox->RunRedirected({"/Session:" + name}), name);
  EndHolder(*holder);

  std::string content;
  ASSERT_TRUE(ReadFile(log, content)) << "no log file";
  std::vector<long> order;
  const std::vector<std::string> lines = Unstamped(content, &order);
  std::map<long, std::vector<std::string>> byProcess;
  for (size_t i = 0; i < lines.size(); ++i) byProcess[order[i]].push_back(MaskRunTimes(lines[i]));
  ASSERT_EQ(byProcess.size(), 2u) << content;
  // The holder opened the file, and the file ends with its last line, which came after the
  // refused run had ended.
  const long holderId = order.front();
  EXPECT_EQ(order.back(), holderId) << content;
  const long refusedId =
      byProcess.begin()->first == holderId ? byProcess.rbegin()->first : byProcess.begin()->first;
  EXPECT_EQ(byProcess[refusedId],
            (std::vector<std::string>{StartedLine(name),
                                      "-- Session \"" + name + "\" is already running (process " +
                                          std::to_string(holderId) + "): this run was not started.",
                                      EndedLine(LoggedCode(build(), BusyCode()))}))
      << content;
  EXPECT_EQ(byProcess[holderId],
            (std::vector<std::string>{StartedLine(name), "Working", StopRequestedLine(build()),
                                      EndedLine(0, /* stopped */ true)}))
      << content;
}

// A refused run on a terminal: its line on the screen, and natively the prompt on a row of its
// own after it, as after any other run; on Windows the cursor stays behind the line's last
// character, where the console's shell starts its own line.
TEST_P(E2ESingleInstance, RefusedRunOnATerminalEndsItsLastLine) {
  // Long enough for the refusal to wrap once on 80 columns, and never to fill a row exactly.
  const std::string name = OwnName("Nightly Orders");
  Configure(name, SingleInstanceOn());
  auto holder = StartHolder(name);
  ASSERT_FALSE(HasFailure());

  auto refused = sandbox->StartInTerminal({"/Session:" + name});
  ASSERT_TRUE(refused->WaitForExit(RunLimit(build()))) << refused->ScreenDump();
  EXPECT_EQ(refused->ExitCode(), ShellCode(build(), BusyCode())) << refused->ScreenDump();
  const std::vector<std::string> full = refused->Rows();
  const std::vector<std::string> rows = Trimmed(full);
  int lastRow = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].empty()) lastRow = static_cast<int>(i);
  }
  // The rows the refusal wraps over are whole, with a blank that may end one; the last is
  // trimmed.
  std::string shown;
  for (int i = 2; i <= lastRow; ++i) {
    shown += i < lastRow ? full[static_cast<size_t>(i)] : rows[static_cast<size_t>(i)];
  }
  ASSERT_EQ(rows[0], "Tavrenwick command line helper.") << refused->ScreenDump();
  EXPECT_NE(shown.find("-- Session \"" + name + "\" is already running (process "),
            std::string::npos)
      << refused->ScreenDump();
  const std::string end = "): this run was not started.";
  EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), end.size())), end)
      << refused->ScreenDump();
  ASSERT_GT(lastRow, 2) << "the refusal wraps:\n" << refused->ScreenDump();
  EXPECT_EQ(
      refused->Cursor(),
      build() == Build::Native
          ? std::make_pair(0, lastRow + 1)
          : std::make_pair(static_cast<int>(rows[static_cast<size_t>(lastRow)].size()), lastRow))
      << refused->ScreenDump();
  EXPECT_EQ(sandbox->ReadRecord().Count("pid"), 1u) << sandbox->ReadRecord().Dump();

  EndHolder(*holder);
}

// What the converter leaves running after its end is no run of the session, and must not keep
// the next run from starting.
TEST_P(E2ESingleInstance, WhatTheConverterLeftRunningDoesNotHoldTheLock) {
  const std::string name = OwnName("Nightly Orders");
  const std::string marker = sandbox->Root() + "/left behind.txt";
  const std::string home = Configure(name, SingleInstanceOn());
  sandbox->AddSession(home, name, "leave 20000 " + sandbox->ProgramPath(marker) + "\nexit 0\n");
  const Outcome first = sandbox->RunRedirected({"/Session:" + name});
  ASSERT_TRUE(first.finished) << first.log;
  ASSERT_EQ(first.exitCode, 0) << first.log;

  sandbox->AddSession(home, name, kQuick);
  ExpectStarted(sandbox->RunRedirected({"/Session:" + name}), 2);
  // The copy that the converter left was still running through the second run.
  std::string content;
  EXPECT_FALSE(ReadFile(marker, content)) << "the left copy ended before the second run";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(20) + RunLimit(build());
  while (!ReadFile(marker, content) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(content, "left behind\n");
}

// The lock folds a session's name as the build's settings fold the names of their keys: on
// Windows the registry upper-cases over all of Unicode, so a Cyrillic name in capitals is the
// holder's own session and its run is refused; natively the settings file folds ASCII and
// Latin-1 letters alone, so the same name is another session's, and its run goes on beside the
// holder's to its own end.
TEST_P(E2ESingleInstance, NameInCapitalsBeyondLatin1IsTheSameSessionAsItsKeyIs) {
  const std::string name = OwnName("T5 Заказы");
  const std::string capitals = OwnName("T5 ЗАКАЗЫ");
  const std::string home = sandbox->InstallConverter();
  // The holder's pause outlasts the case, so that only the case's Ctrl+C ends it, with the code
  // of its own stop.
  sandbox->AddSession(home, name, "on-stop exit 11\noperation Working\npause 120000\nexit 9\n");
  // A run of its own ends with a code of its own. On Windows a run that got past the lock would
  // show it here, instead of the code of an unknown session.
  sandbox->AddSession(home, capitals,
                      "operation Capitals\n" + std::string(kLetHelperRead) + "exit 12\n");
  Settings settings = SingleInstanceOn();
  settings.homeDir = sandbox->SettingPath(home);
  sandbox->WriteSettings(settings);
  auto holder = StartHolder(name);
  ASSERT_FALSE(HasFailure());

  const Outcome second = sandbox->RunRedirected({"/Session:" + capitals});
  if (build() == Build::Win32) {
    ExpectRefused(second, capitals);
  } else {
    ASSERT_TRUE(second.finished) << second.log;
    EXPECT_EQ(second.exitCode, 12) << second.log;
    EXPECT_EQ(MaskRunTimes(second.log),
              LogText(build(), {"Tavrenwick command line helper.", StartedLine(capitals),
                                "Capitals", EndedLine(12)}));
    EXPECT_EQ(sandbox->ReadRecord().All("exit"), std::vector<std::string>{"12"})
        << sandbox->ReadRecord().Dump();
  }
  // The holder ran on through the second run: it ends only now, with the code of its stop.
  holder->PressCtrlC();
  ASSERT_TRUE(holder->WaitForExit(RunLimit(build()))) << holder->ScreenDump();
  EXPECT_EQ(holder->ExitCode(), 11) << holder->ScreenDump();
  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("pid"), build() == Build::Win32 ? 1u : 2u) << record.Dump();
  const std::vector<std::string> exits = build() == Build::Win32
                                             ? std::vector<std::string>{"11"}
                                             : std::vector<std::string>{"12", "11"};
  EXPECT_EQ(record.All("exit"), exits) << record.Dump();
}

INSTANTIATE_TEST_SUITE_P(, E2ESingleInstance, EveryBuild(), BuildParamName);

// Natively, in a home of the case's own (harness: RunWithOwnHome), where the lock's file can be
// reached.
class E2ESingleInstanceOwnHome : public E2ESingleInstance {};

// A lock's file that an earlier holder of a longer process id left behind: the holder's id
// replaces it whole, and the refused run names the holder, not a mix of the two ids.
TEST_P(E2ESingleInstanceOwnHome, RefusedRunNamesTheHolderOverALongerIdLeftBehind) {
  const std::string ownHome = sandbox->Root() + "/home";
  std::filesystem::create_directories(ownHome);
  std::filesystem::permissions(
      ownHome, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                   std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                   std::filesystem::perms::others_exec);
  RunOptions options;
  options.launcher = RunWithOwnHome(ownHome, "022").launcher;
  if (options.launcher.empty()) {
    GTEST_SKIP() << "this system lets no test mount a home of its own in a namespace";
  }
  const std::string name = "Nightly Orders";
  const std::string home = Configure(name, SingleInstanceOn());
  // A first run makes the lock's file; then it holds the longer number.
  sandbox->AddSession(home, name, kQuick);
  RunOptions unrecorded = options;
  unrecorded.record = false;
  const Outcome first = sandbox->RunRedirected({"/Session:" + name}, unrecorded);
  ASSERT_TRUE(first.finished) << first.log;
  ASSERT_EQ(first.exitCode, kQuickCode) << first.log;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(ownHome + "/.Tavrenwick_Cons")) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  WriteFile(files[0].string(), "99999999999");

  sandbox->AddSession(home, name, kWorking);
  auto holder = sandbox->StartInTerminal({"/Session:" + name}, options);
  ASSERT_TRUE(holder->WaitForText("Working", RunLimit(build()))) << holder->ScreenDump();
  ExpectRefused(sandbox->RunRedirected({"/Session:" + name}, options), name);
  std::string held;
  ASSERT_TRUE(ReadFile(files[0].string(), held));
  EXPECT_EQ(held, std::to_string(sandbox->HelperOfConverter()));
  EndHolder(*holder);
}

INSTANTIATE_TEST_SUITE_P(, E2ESingleInstanceOwnHome, ::testing::Values(Build::Native),
                         BuildParamName);

// A second run while the first goes on, by the settings and the second run's name.
struct SecondRunCase {
  const char* name;
  std::optional<uint32_t> common;
  // SingleInstance in the key of the holder's session, or of another one.
  std::optional<uint32_t> session;
  bool keyOfAnotherSession;
  // How the second run names its session, from the holder's name.
  std::string (*secondName)(const std::string&);
  bool refused;
};

std::string Same(const std::string& name) { return name; }
std::string Other(const std::string& name) { return name + " Weekly"; }

const SecondRunCase kSecondRunCases[] = {
    {"SettingOff", std::nullopt, std::nullopt, false, Same, false},
    {"CommonZero", 0, std::nullopt, false, Same, false},
    {"SessionOnOverCommonOff", 0, 1, false, Same, true},
    {"SessionOffOverCommonOn", 1, 0, false, Same, false},
    {"SessionOnUnderCommonAbsent", std::nullopt, 2, false, Same, true},
    {"KeyOfAnotherSessionCountsNot", 0, 1, true, Same, false},
    {"AnotherSessionRuns", 1, std::nullopt, false, Other, false},
    {"NameInOtherCaseIsTheSameSession", 1, std::nullopt, false, Upper, true},
};

class E2ESecondRun : public E2EWith<SecondRunCase> {};

TEST_P(E2ESecondRun, WhileTheFirstGoesOn) {
  const std::string name = OwnName("Nightly Orders");
  const std::string second = row().secondName(name);
  const std::string home = sandbox->InstallConverter();
  sandbox->AddSession(home, name, kWorking);
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home);
  settings.singleInstance = row().common;
  if (row().session) {
    settings.sessionSingleInstance = Settings::SessionSingleInstance{
        row().keyOfAnotherSession ? Other(name) : name, *row().session};
  }
  sandbox->WriteSettings(settings);

  auto holder = sandbox->StartInTerminal({"/Session:" + name});
  ASSERT_TRUE(holder->WaitForText("Working", RunLimit(build()))) << holder->ScreenDump();
  // The holder's converter has read its script; a second run that is let through ends at once.
  sandbox->AddSession(home, second, kQuick);

  const Outcome outcome = sandbox->RunRedirected({"/Session:" + second});
  ASSERT_TRUE(outcome.finished) << outcome.log;
  if (row().refused) {
    EXPECT_EQ(outcome.exitCode, ShellCode(build(), build() == Build::Win32 ? 170 : 75))
        << outcome.log;
    EXPECT_NE(outcome.output.find("-- Session \"" + second + "\" is already running (process "),
              std::string::npos)
        << outcome.log;
    EXPECT_EQ(sandbox->ReadRecord().Count("pid"), 1u) << sandbox->ReadRecord().Dump();
  } else {
    EXPECT_EQ(outcome.exitCode, kQuickCode) << outcome.log;
    EXPECT_EQ(outcome.output.find("already running"), std::string::npos) << outcome.log;
    EXPECT_EQ(outcome.output.find("lock"), std::string::npos) << outcome.log;
    EXPECT_EQ(sandbox->ReadRecord().Count("pid"), 2u) << sandbox->ReadRecord().Dump();
  }

  holder->PressCtrlC();
  ASSERT_TRUE(holder->WaitForExit(RunLimit(build()))) << holder->ScreenDump();
  EXPECT_EQ(holder->ExitCode(), 0) << holder->ScreenDump();
}

INSTANTIATE_TEST_SUITE_P(, E2ESecondRun, OnEveryBuild(kSecondRunCases), CaseName<SecondRunCase>);

}  // namespace
}  // namespace e2e
