// The log file's path from its setting, and the first lines of a run that speak of settings.

#include "settings/log_file_path.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "output/log_record.h"
#include "settings/settings.h"

namespace {

// An environment of the test's own.
EnvironmentLookup Environment(std::map<WString, WString> variables) {
  // The map is captured by value, so the returned lookup keeps its own copy after the parameter is
  // gone. A name that is not set gives false and leaves value alone, while one set to empty text
  // gives true; EMPTY and UNSET below differ in just this.
  return [variables](const WString& name, WString& value) {
    const auto found = variables.find(name);
    if (found == variables.end()) return false;
    value = found->second;
    return true;
  };
}

const EnvironmentLookup kEnvironment = Environment({{u"LOCALAPPDATA", u"C:\\Users\\ada\\AppData"},
                                                    {u"HOME", u"/home/ada"},
                                                    {u"EMPTY", u""},
                                                    {u"PCT", u"%HOME%"},
                                                    {u"DAY", u"{date}"}});

// The start of the runs whose log file paths the cases make.
platform::LocalTime StartOfRun() {
  platform::LocalTime time;
  time.year = 2026;
  time.month = 3;
  time.day = 7;
  time.hour = 23;
  time.minute = 59;
  time.second = 59;
  return time;
}
const platform::LocalTime kStart = StartOfRun();

// A name that is set gives way to its value exactly as it stands, hence the double slash in
// "/home/ada/logs//home/ada". A doubled sign is no escape: in "%%HOME%" the first sign stays as
// text and the second opens HOME.
TEST(ExpandEnvironmentNames, ExpandsSetNamesAndLeavesTheRestAsWritten) {
  const struct {
    WString stored;
    WString expected;
  } cases[] = {
      {u"%LOCALAPPDATA%\\Logs\\x.log", u"C:\\Users\\ada\\AppData\\Logs\\x.log"},
      {u"%HOME%/logs/%HOME%", u"/home/ada/logs//home/ada"},
      {u"no names", u"no names"},
      {u"%UNSET%/x.log", u"%UNSET%/x.log"},
      // The second sign of a name that is not set may open one that is.
      {u"%UNSET%HOME%", u"%UNSET/home/ada"},
      {u"%%HOME%", u"%/home/ada"},
      {u"50%", u"50%"},
      {u"%", u"%"},
      {u"a%EMPTY%b", u"ab"},
      // A value is not expanded again.
      {u"%PCT%", u"%HOME%"},
      {u"", u""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExpandEnvironmentNames(c.stored, kEnvironment), c.expected) << text::ToUtf8(c.stored);
  }
}

TEST(SessionFileName, WritesWhatAWindowsFileNameCannotHoldAsUnderscores) {
  const struct {
    WString session;
    WString expected;
  } cases[] = {
      {u"Nightly Orders", u"Nightly Orders"},
      {u"a\\b/c:d*e?f\"g<h>i|j", u"a_b_c_d_e_f_g_h_i_j"},
      {WString(u"tab\there\x01\x1F", 10), u"tab_here__"},
      {WString(u"nul\0in", 6), u"nul_in"},
      {u"50% done", u"50% done"},
      {u"Ünïcödé 日本", u"Ünïcödé 日本"},
      {u"CON", u"_CON"},
      {u"con", u"_con"},
      {u"Nul", u"_Nul"},
      {u"AUX", u"_AUX"},
      {u"PRN", u"_PRN"},
      {u"COM1", u"_COM1"},
      {u"com9", u"_com9"},
      {u"LPT1", u"_LPT1"},
      {u"LPT9", u"_LPT9"},
      {u"CON.log", u"_CON.log"},
      {u"CON .x", u"_CON .x"},
      {u"COM0", u"COM0"},
      {u"COM10", u"COM10"},
      {u"LPT", u"LPT"},
      {u"CONSOLE", u"CONSOLE"},
      {u"XCON", u"XCON"},
      {u"NUL_", u"NUL_"},
      {u"NUL:", u"NUL_"},
  };
  // None of these ends with a dot or a blank, so it makes no difference where the name stands.
  for (const auto& c : cases) {
    for (const bool endsPath : {false, true}) {
      EXPECT_EQ(SessionFileName(c.session, endsPath), c.expected)
          << text::ToUtf8(c.session) << (endsPath ? " at the end" : " inside");
    }
  }
}

// Windows drops the dots and blanks that end a file name, so where the name ends the path they
// are written as "_"; before an extension they stay, as the name is distinct there. The device
// check comes after: "NUL " is the file "NUL_", and "NUL" stays "_NUL".
TEST(SessionFileName, TrailingDotsAndBlanksWhereTheNameEndsThePath) {
  const struct {
    WString session;
    WString inside;
    WString atEnd;
  } cases[] = {
      {u"T5 Dots", u"T5 Dots", u"T5 Dots"},
      {u"T5 Dots.", u"T5 Dots.", u"T5 Dots_"},
      {u"T5 Dots..", u"T5 Dots..", u"T5 Dots__"},
      {u"T5 Trail ", u"T5 Trail ", u"T5 Trail_"},
      {u"T5 . .", u"T5 . .", u"T5____"},
      {u" lead.and.inner dots", u" lead.and.inner dots", u" lead.and.inner dots"},
      {u"Dots?.", u"Dots_.", u"Dots__"},
      {u".", u".", u"_"},
      {u"..", u"..", u"__"},
      {u"NUL", u"_NUL", u"_NUL"},
      {u"NUL ", u"_NUL ", u"NUL_"},
      {u"NUL.", u"_NUL.", u"NUL_"},
      {u"nul. ", u"_nul. ", u"nul__"},
      {u"COM1 .", u"_COM1 .", u"COM1__"},
      {u"CON.log.", u"_CON.log.", u"_CON.log_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionFileName(c.session, false), c.inside) << text::ToUtf8(c.session);
    EXPECT_EQ(SessionFileName(c.session, true), c.atEnd) << text::ToUtf8(c.session);
  }
}

// The name a Windows file system gives a path's last part: its trailing dots and blanks gone.
WString AsWindowsKeepsIt(WString path) {
  while (!path.empty() && (path.back() == u'.' || path.back() == u' ')) path.pop_back();
  return path;
}

// Sessions whose names differ only in the dots and blanks that Windows would drop write to
// files of their own. (Names that differ in which of them, or in a "_" for one, still share a
// file, as "a:b" and "a*b" do: each character that cannot stay is written as "_".)
TEST(LogFilePath, SessionsThatDifferInTrailingDotsOrBlanksShareNoFile) {
  const WString sessions[] = {u"T5 Dots",   u"T5 Dots.", u"T5 Dots..", u"T5 Trail",
                              u"T5 Trail ", u"NUL",      u"NUL "};
  for (const WString& setting : {WString(u"C:\\Logs\\{session}"), WString(u"C:\\Logs\\{session}."),
                                 WString(u"C:\\Logs\\{session}.log")}) {
    std::map<WString, WString> files;
    for (const WString& session : sessions) {
      const WString file = AsWindowsKeepsIt(
          LogFilePath(LogFileSetting{setting, false}, session, kEnvironment, kStart));
      const auto [found, added] = files.emplace(file, session);
      EXPECT_TRUE(added) << text::ToUtf8(setting) << ": \"" << text::ToUtf8(session) << "\" and \""
                         << text::ToUtf8(found->second) << "\" both write to "
                         << text::ToUtf8(file);
    }
  }
}

TEST(LogFilePath, ExpandsFirstThenPutsInTheSession) {
  const struct {
    const char* what;
    LogFileSetting setting;
    WString session;
    WString expected;
  } cases[] = {
      {"none", {u"", false}, u"Orders", u""},
      {"REG_SZ is not expanded", {u"%HOME%/{session}.log", false}, u"Orders", u"%HOME%/Orders.log"},
      {"REG_EXPAND_SZ is",
       {u"%LOCALAPPDATA%\\Tavrenwick\\Logs\\{session}.log", true},
       u"Nightly Orders",
       u"C:\\Users\\ada\\AppData\\Tavrenwick\\Logs\\Nightly Orders.log"},
      {"a % in the session is never expanded",
       {u"%HOME%/{session}.log", true},
       u"%HOME%",
       u"/home/ada/%HOME%.log"},
      {"every {session}", {u"/logs/{session}/{session}.log", false}, u"a/b", u"/logs/a_b/a_b.log"},
      {"a session holding the mark",
       {u"/logs/{session}.log", false},
       u"{session}",
       u"/logs/{session}.log"},
      {"a device name", {u"/logs/{session}.log", false}, u"Con", u"/logs/_Con.log"},
      {"the mark's case counts", {u"/logs/{Session}.log", false}, u"x", u"/logs/{Session}.log"},
      // Where the name ends the path, its trailing dots and blanks are written as "_".
      {"a trailing dot at the end",
       {u"C:\\Logs\\{session}", false},
       u"T5 Dots.",
       u"C:\\Logs\\T5 Dots_"},
      {"trailing dots at the end",
       {u"C:\\Logs\\{session}", false},
       u"T5 Dots..",
       u"C:\\Logs\\T5 Dots__"},
      {"a trailing blank at the end",
       {u"C:\\Logs\\{session}", false},
       u"T5 Trail ",
       u"C:\\Logs\\T5 Trail_"},
      {"a device name with a blank at the end",
       {u"C:\\Logs\\{session}", false},
       u"NUL ",
       u"C:\\Logs\\NUL_"},
      {"a device name at the end", {u"C:\\Logs\\{session}", false}, u"NUL", u"C:\\Logs\\_NUL"},
      {"before an extension the dot stays",
       {u"C:\\Logs\\{session}.log", false},
       u"T5 Dots.",
       u"C:\\Logs\\T5 Dots..log"},
      // Windows drops the setting's own trailing dots too, so the name still ends the path.
      {"only dots and blanks after it",
       {u"C:\\Logs\\{session}. ", false},
       u"T5 Dots.",
       u"C:\\Logs\\T5 Dots_. "},
      {"a folder's name is not the last part",
       {u"/logs/{session}/x.log", false},
       u"T5.",
       u"/logs/T5./x.log"},
      {"each mark where it stands", {u"/logs/{session}/{session}", false}, u"a.", u"/logs/a./a_"},
      {"after the expansion",
       {u"%LOCALAPPDATA%\\{session}", true},
       u"T5 ",
       u"C:\\Users\\ada\\AppData\\T5_"},
      {"the date of the run's start",
       {u"C:\\Logs\\{session}-{date}.log", false},
       u"Orders",
       u"C:\\Logs\\Orders-2026-03-07.log"},
      {"the date in a folder's name, and twice",
       {u"/logs/{date}/{session}.{date}", false},
       u"Orders",
       u"/logs/2026-03-07/Orders.2026-03-07"},
      {"a session named {date} stays as it is",
       {u"/logs/{session}.log", false},
       u"{date}",
       u"/logs/{date}.log"},
      {"an environment value that holds {date} is replaced after the expansion",
       {u"%DAY%/x.log", true},
       u"Orders",
       u"2026-03-07/x.log"},
      {"marks in other cases stay",
       {u"/logs/{Date}-{SESSION}", false},
       u"Orders",
       u"/logs/{Date}-{SESSION}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilePath(c.setting, c.session, kEnvironment, kStart), c.expected) << c.what;
  }
}

// The first number limits the whole run, the second the time without status, both in seconds; zero
// means no limit and drops its part of the text.
TEST(LimitsText, NamesTheLimitsThatAreSet) {
  EXPECT_EQ(LimitsText(RunLimits{0, 0}), u"");
  EXPECT_EQ(LimitsText(RunLimits{14400, 600}), u"Limits: 4:00:00 in all, 0:10:00 without status.");
  EXPECT_EQ(LimitsText(RunLimits{59, 0}), u"Limits: 0:00:59 in all.");
  EXPECT_EQ(LimitsText(RunLimits{0, 3661}), u"Limits: 1:01:01 without status.");
  // The largest 32-bit value must not turn negative or wrap: 4294967295 seconds are 1193046 hours,
  // 28 minutes and 15 seconds.
  EXPECT_EQ(LimitsText(RunLimits{0xFFFFFFFF, 0}), u"Limits: 1193046:28:15 in all.");
}

TEST(IgnoredText, NamesTheValueItsKeyAndTheFile) {
  const IgnoredValue value{u"MaxRunSeconds", u"Software\\Corvantic\\Quellmarsh\\SessionManager",
                           u"a REG_SZ, not a REG_DWORD"};
  // An empty file name leaves out the " of ..." part. The key is held without its root, which the
  // text puts in front.
  EXPECT_EQ(IgnoredText(value, u""),
            u"Ignored MaxRunSeconds in "
            u"HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager: a REG_SZ, not a "
            u"REG_DWORD.");
  EXPECT_EQ(IgnoredText(value, u"/home/ada/.config/Corvantic/HKCU.reg"),
            u"Ignored MaxRunSeconds in "
            u"HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager of "
            u"/home/ada/.config/Corvantic/HKCU.reg: a REG_SZ, not a REG_DWORD.");
}

TEST(StampLines, LeadsEveryLineWithTheTimeAndTheProcessId) {
  platform::LocalTime time;
  time.year = 2026;
  time.month = 3;
  time.day = 7;
  time.hour = 4;
  time.minute = 5;
  time.second = 9;
  EXPECT_EQ(StampLines("one\ntwo\n\n", time, 4321),
            "2026-03-07 04:05:09 [4321] one\n2026-03-07 04:05:09 [4321] two\n"
            "2026-03-07 04:05:09 [4321] \n");
  EXPECT_EQ(StampLines("", time, 4321), "");
}

}  // namespace
