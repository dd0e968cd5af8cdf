// The helper's exit code: the converter's own, or -1 when the converter cannot be started or
// reached, with the helper's own error line.

#include <cstring>
#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

class E2EExitCode : public E2E {};

TEST_P(E2EExitCode, ConvertersExitCodeBecomesTheHelpers) {
  sandbox->SetUpSession("Orders", std::string("operation Working\n") + kLetHelperRead + "exit 3\n");
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 3);
  EXPECT_EQ(outcome.output, LogText(build(), {"Tavrenwick command line helper.", "Working"}));
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), "3");
}

// A converter that does not know the session ends without making its command pipe.
TEST_P(E2EExitCode, UnknownSessionAsksToCheckTheName) {
  sandbox->SetUpSession("Orders", "exit 0\n");
  auto terminal = sandbox->StartInTerminal({"/Session:Returns"});
  ASSERT_TRUE(terminal->WaitForExit(RunLimit(build()))) << terminal->ScreenDump();
  EXPECT_EQ(terminal->ExitCode(), ShellCode(-1));

  // The converter's own code comes after the error: it says why the session was not run.
  const std::string code = "-- The converter ended with exit code 2.";
  std::vector<std::string> expected = {"Tavrenwick command line helper.", "",
                                       "-- Error connecting to converter. Check session name.",
                                       code};
  const std::vector<std::string> rows = Trimmed(terminal->Rows());
  expected.resize(rows.size());
  EXPECT_EQ(rows, expected) << terminal->ScreenDump();
  // On Windows no line break after the last text; natively one, for the shell's prompt.
  EXPECT_EQ(terminal->Cursor(), build() == Build::Native
                                    ? std::make_pair(0, 4)
                                    : std::make_pair(static_cast<int>(code.size()), 3))
      << terminal->ScreenDump();

  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.Count("command-created"), 0u) << record.Dump();
  EXPECT_EQ(record.One("exit"), "2") << "the converter did not run to its own end";
}

INSTANTIATE_TEST_SUITE_P(, E2EExitCode, EveryBuild(), BuildParamName);

// ---------------------------------------------------------------------------------------------
// A converter that ends by itself before the helper could talk to it: the run's code is the
// helper's -1, and the converter's own code, which would otherwise be lost, follows the error.

struct EarlyEnd {
  const char* name;
  const char* script;
  // The converter's code as the helper gives it: signed on Windows, 128 + the signal natively.
  const char* nativeCode;
  const char* win32Code;
};

const EarlyEnd kEarlyEnds[] = {
    {"ExitBeforeItsPipe", "command never\nexit 42\n", "42", "42"},
    {"CrashBeforeItsPipe", "command never\ncrash\n", "139", "-1073741819"},
};

class E2EEarlyEnd : public E2EWith<EarlyEnd> {};

TEST_P(E2EEarlyEnd, ConvertersOwnCodeFollowsTheError) {
  sandbox->SetUpSession("Orders", row().script);
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  const std::string code = build() == Build::Native ? row().nativeCode : row().win32Code;
  EXPECT_EQ(outcome.output,
            LogText(build(), {"Tavrenwick command line helper.",
                              "-- Error connecting to converter. Check session name.",
                              "-- The converter ended with exit code " + code + "."}));
  // The run's own last line still gives the run's code, not the converter's.
  EXPECT_EQ(SplitLines(MaskRunTimes(outcome.log)).back(), EndedLine(LoggedCode(build(), -1)))
      << outcome.log;
}

INSTANTIATE_TEST_SUITE_P(, E2EEarlyEnd, OnEveryBuild(kEarlyEnds), CaseName<EarlyEnd>);

// ---------------------------------------------------------------------------------------------
// A converter that cannot be started: after the system's reason, the lines that say what to
// fix, naming the program that was started and where its folder came from.

struct StartFailure {
  const char* name;
  enum class Home {
    EmptyFolder,  // the folder is there, without a converter
    Installed,    // the converter is there
    Variable,     // a %TAVRENWICK_HOME% that would name the converter's folder if expanded
    Unset,        // no HomeDir at all
  } home;
  bool trailingSeparator;  // HomeDir ends with the build's separator
  bool expandable;         // HomeDir is a REG_EXPAND_SZ
  // Natively, the settings file as the case writes it, {home} standing for the HomeDir that
  // names the converter's folder; null for the usual file, "" for none at all.
  const char* settingsFile;
  // The lines after the start's failure: {converter} is the program that was started, {where}
  // where HomeDir is kept, {separator} the build's and {no-file} the system's text for a file
  // that is not there.
  std::vector<std::string> advice;
  // The settings file written as UTF-16LE without its byte order mark, once {home} is put in.
  bool utf16WithoutMark = false;
};

const char kConverterLine[] = "-- Converter: \"{converter}\" (HomeDir in {where}).";
const char kNotExpanded[] = "-- HomeDir is used as stored: %...% is not expanded.";
const char kCommonKey[] = "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n";

const StartFailure kStartFailures[] = {
    {"NoConverterInHome", StartFailure::Home::EmptyFolder, true, false, nullptr, {kConverterLine}},
    // The home is run together with the base name: ".../Converter HomeTavrenwick".
    {"HomeWithoutTrailingSeparator",
     StartFailure::Home::Installed,
     false,
     false,
     nullptr,
     {kConverterLine, "-- HomeDir should end with \"{separator}\"."}},
    {"HomeWithAPercentSign",
     StartFailure::Home::Variable,
     true,
     false,
     nullptr,
     {kConverterLine, kNotExpanded}},
    {"ExpandableHome",
     StartFailure::Home::Variable,
     true,
     true,
     nullptr,
     {kConverterLine, kNotExpanded}},
    {"NoHomeDir",
     StartFailure::Home::Unset,
     true,
     false,
     nullptr,
     {"-- HomeDir is not set in {where}."}},
};

// A settings file that cannot be read, whatever it holds, says so with its path and what is
// wrong, in place of the lines about HomeDir. Each file here names the converter's real folder,
// so a helper that read it anyway would start the converter.
const StartFailure kUnreadableSettings[] = {
    {"NoSettingsFile",
     StartFailure::Home::Installed,
     true,
     false,
     "",
     {"-- Cannot read the settings file \"{where}\": {no-file}."}},
    {"OlderFormat",
     StartFailure::Home::Installed,
     true,
     false,
     "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n"
     "\"HomeDir\"=\"{home}\"\r\n",
     {"-- Cannot read the settings file \"{where}\": not a \"Windows Registry Editor Version "
      "5.00\" "
      "file."}},
    // UTF-16 without its byte order mark shows as NUL bytes in the header line.
    {"Utf16WithoutByteOrderMark",
     StartFailure::Home::Installed,
     true,
     false,
     "Windows Registry Editor Version 5.00\r\n\r\n"
     "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n\"HomeDir\"=\"{home}\"\r\n",
     {"-- Cannot read the settings file \"{where}\": not UTF-8 or UTF-16LE."},
     true},
};

// A HomeDir whose line holds a byte that is not UTF-8 is passed over, and the lines after the
// failed start name it with its line. Here an overlong form of "/" ends the converter's real
// folder: a reader that took it for "/" would start the converter.
const StartFailure kUnusableHomeDir[] = {
    {"HomeDirNotUtf8",
     StartFailure::Home::Installed,
     true,
     false,
     "Windows Registry Editor Version 5.00\r\n\r\n; Konvertierung f\xFCr Z\xFCrich\r\n"
     "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n"
     "\"HomeDir\"=\"{bare-home}\xC0\xAF\"\r\n",
     {"-- Ignored HomeDir in HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common of "
      "{where}: not UTF-8 (line 5)."}},
};

void Replace(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

class E2EStartFailure : public E2EWith<StartFailure> {};

TEST_P(E2EStartFailure, ErrorCreatingProcessSaysWhatToFix) {
  const StartFailure& failure = row();
  const bool native = build() == Build::Native;
  const std::string separator = native ? "/" : "\\";
  std::string home = sandbox->Root() + "/Converter Home";
  if (failure.home == StartFailure::Home::EmptyFolder) {
    std::filesystem::create_directories(home);
  } else {
    home = sandbox->InstallConverter();
    sandbox->AddSession(home, "Orders", "exit 0\n");
  }
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home, failure.trailingSeparator);
  if (failure.home == StartFailure::Home::Variable) {
    settings.homeDir = sandbox->SettingPath(sandbox->Root()) + "%TAVRENWICK_HOME%" + separator;
  }
  if (failure.home == StartFailure::Home::Unset) settings.homeDir.reset();
  settings.homeDirExpandable = failure.expandable;
  sandbox->WriteSettings(settings);
  if (failure.settingsFile != nullptr) {
    ASSERT_TRUE(native) << "a settings file of its own is for the native build";
    std::filesystem::remove(sandbox->SettingsFile());
    std::string file = failure.settingsFile;
    Replace(file, "{home}", sandbox->SettingPath(home));
    Replace(file, "{bare-home}", sandbox->SettingPath(home, false));
    if (failure.utf16WithoutMark) {
      std::string units;
      for (const char c : file) {
        ASSERT_GE(c, 0) << "the file is ASCII";
        units += c;
        units += '\0';
      }
      file = units;
    }
    if (!file.empty()) WriteFile(sandbox->SettingsFile(), file);
  }

  RunOptions options;
  // Were the variable expanded, it would name the converter's folder, and the run would succeed.
  options.environment["TAVRENWICK_HOME"] = "Converter Home";
  const Outcome outcome = sandbox->RunRedirected({"/Session:Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_EQ(lines.size(), 2 + failure.advice.size()) << outcome.output;
  EXPECT_EQ(lines[0], "Tavrenwick command line helper.");
  const std::string prefix = "-- Error creating process: ";
  ASSERT_EQ(lines[1].substr(0, prefix.size()), prefix) << outcome.output;
  const std::string systemText = lines[1].substr(prefix.size());
  if (native) {
    EXPECT_EQ(systemText, std::strerror(ENOENT));
  } else {
    EXPECT_NE(systemText.find_first_not_of(' '), std::string::npos)
        << "the system's text is missing";
  }
  const std::string where = native ? sandbox->SettingsFile()
                                   : "HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common";
  for (size_t i = 0; i < failure.advice.size(); ++i) {
    std::string expected = failure.advice[i];
    Replace(expected, "{converter}", settings.homeDir.value_or("") + ConverterFileName(build()));
    Replace(expected, "{where}", where);
    Replace(expected, "{separator}", separator);
    Replace(expected, "{no-file}", std::strerror(ENOENT));
    EXPECT_EQ(lines[2 + i], expected) << outcome.output;
  }
  EXPECT_FALSE(sandbox->RecordExists()) << "no converter may have run:\n"
                                        << sandbox->ReadRecord().Dump();
}

INSTANTIATE_TEST_SUITE_P(, E2EStartFailure, OnEveryBuild(kStartFailures), CaseName<StartFailure>);
INSTANTIATE_TEST_SUITE_P(Settings, E2EStartFailure, OnBuilds({Build::Native}, kUnreadableSettings),
                         CaseName<StartFailure>);
INSTANTIATE_TEST_SUITE_P(SettingsValue, E2EStartFailure,
                         OnBuilds({Build::Native}, kUnusableHomeDir), CaseName<StartFailure>);

// ---------------------------------------------------------------------------------------------
// Natively: bytes that are not UTF-8 in the settings file stop no run. A comment in Latin-1 (on
// a line of its own, and after HomeDir's value) and a NUL after the last line change nothing;
// a value that holds such a byte is named with its line and passed over, and the run goes on.

class E2ESettingsFileBytes : public E2E {};

TEST_P(E2ESettingsFileBytes, StrayBytesStopNoRun) {
  const std::string home = sandbox->SetUpSession(
      "Nightly Orders", std::string("operation Converting table Customers\nprogress 40\n") +
                            kLetHelperRead + "exit 0\n");
  std::string file =
      "Windows Registry Editor Version 5.00\r\n\r\n; Konvertierung f\xFCr Z\xFCrich\r\n"
      "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common]\r\n"
      "\"HomeDir\"=\"{home}\" ; f\xFCr Z\xFCrich\r\n\r\n"
      "[HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\SessionManager]\r\n"
      "\"MaxRunSeconds\"=dword:00000e10\r\n"
      "\"MaxQuietSeconds\"=dword:0000025\xB0\r\n" +
      std::string(1, '\0');
  Replace(file, "{home}", sandbox->SettingPath(home));
  WriteFile(sandbox->SettingsFile(), file);

  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.log;
  EXPECT_EQ(outcome.output,
            LogText(build(), {"Tavrenwick command line helper.",
                              "-- Ignored MaxQuietSeconds in HKEY_CURRENT_USER\\Software\\"
                              "Corvantic\\Quellmarsh\\SessionManager of " +
                                  sandbox->SettingsFile() + ": not UTF-8 (line 9).",
                              "-- Limits: 1:00:00 in all.", "Converting table Customers"}));
  EXPECT_EQ(sandbox->ReadRecord().One("exit"), "0");
}

INSTANTIATE_TEST_SUITE_P(, E2ESettingsFileBytes, ::testing::Values(Build::Native), BuildParamName);

}  // namespace
}  // namespace e2e
