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
                                                    {u"PCT", u"%HOME%"}});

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

// A device name gets a leading underscore, whatever its case, and also when only an extension, or
// a space and an extension, follows it. The match is on the whole name: COM10, CONSOLE and XCON
// pass unchanged. "NUL:" turns into "NUL_", which is no device name, so nothing is put before it.
TEST(SessionFileName, WritesWhatAWindowsFileNameCannotHoldAsUnderscores) {
  const struct {
    // Where the text holds a NUL the length must be given, since a plain literal would end there
    // and "nul\0in" would arrive as "nul".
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
  for (const auto& c : cases) {
    EXPECT_EQ(SessionFileName(c.session), c.expected) << text::ToUtf8(c.session);
  }
}

// The order matters for a session called "%HOME%": the setting first becomes
// "/home/ada/{session}.log", then the name goes in as it is. The other way round, the session's
// own text would be expanded too.
TEST(LogFilePath, ExpandsFirstThenPutsInTheSession) {
  const struct {
    const char* what;
    // The flag says whether names between % signs are expanded: true stands for REG_EXPAND_SZ,
    // false for REG_SZ.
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogFilePath(c.setting, c.session, kEnvironment), c.expected) << c.what;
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

TEST(StampLines, LeadsEveryLineWithTheTime) {
  // Month, day and the time of day are single digits, so a missing leading zero shows.
  platform::LocalTime time;
  time.year = 2026;
  time.month = 3;
  time.day = 7;
  time.hour = 4;
  time.minute = 5;
  time.second = 9;
  // The empty third line is stamped too, with the space kept after the time, but the final line
  // break opens no fourth line.
  EXPECT_EQ(StampLines("one\ntwo\n\n", time),
            "2026-03-07 04:05:09 one\n2026-03-07 04:05:09 two\n2026-03-07 04:05:09 \n");
  EXPECT_EQ(StampLines("", time), "");
}

}  // namespace
