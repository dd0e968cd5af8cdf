// What the converter is given: its command line, its arguments as it splits them, and its
// working directory, read back from the stand-in converter's record.

#include <filesystem>
#include <regex>

#include "harness.h"

namespace e2e {
namespace {

// A braced version-4 GUID in upper case, as both pipe names carry it.
const char kGuidPattern[] =
    R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})";

struct Pipes {
  std::string command;
  std::string status;
};

// Checks the two pipe arguments (the third and fourth) and gives their paths. Both paths are
// made from one identifier: on Windows in the pipe namespace, natively in one private folder.
Pipes ExpectPipeArguments(Build build, const std::vector<std::string>& args) {
  Pipes pipes;
  EXPECT_EQ(args.size(), 4u);
  if (args.size() != 4) return pipes;
  const std::string commandMarker = "/Pipe_Command:";
  const std::string statusMarker = "/Pipe_Status:";
  EXPECT_EQ(args[2].substr(0, commandMarker.size()), commandMarker);
  EXPECT_EQ(args[3].substr(0, statusMarker.size()), statusMarker);
  pipes.command = args[2].substr(commandMarker.size());
  pipes.status = args[3].substr(statusMarker.size());

  const std::string folder = build == Build::Win32 ? R"((\\\\\.\\pipe\\))" : R"((/.+/))";
  const std::regex command("^" + folder + "(" + kGuidPattern + ")_Command$");
  const std::regex status("^" + folder + "(" + kGuidPattern + ")_Status$");
  std::smatch commandMatch;
  std::smatch statusMatch;
  EXPECT_TRUE(std::regex_match(pipes.command, commandMatch, command)) << pipes.command;
  EXPECT_TRUE(std::regex_match(pipes.status, statusMatch, status)) << pipes.status;
  if (commandMatch.size() == 3 && statusMatch.size() == 3) {
    EXPECT_EQ(commandMatch[1].str(), statusMatch[1].str()) << "one folder for both pipes";
    EXPECT_EQ(commandMatch[2].str(), statusMatch[2].str()) << "one identifier for both pipes";
  }
  return pipes;
}

// The rest of the line behind the program: the session name quoted by the C runtime's rules
// (here, names without quotes or backslashes: just the quotes around it) and both pipes.
std::string ArgumentsText(const std::string& sessionName, const Pipes& pipes) {
  return "/Session:\"" + sessionName + "\" /Pipe_Command:\"" + pipes.command +
         "\" /Pipe_Status:\"" + pipes.status + "\"";
}

// ---------------------------------------------------------------------------------------------
// The converter's home, in folders of several shapes; each path holds blanks.

struct HomeCase {
  const char* name;
  const char* folder;  // below the case's own folder
};

const HomeCase kHomes[] = {
    {"Blank", "Converter Home"},
    {"Nested", "Program Files (x86)/Corvantic Quellmarsh"},
    {"NonAscii", "Größe Ablage"},
};

class E2ECommandLineHome : public E2EWith<HomeCase> {};

TEST_P(E2ECommandLineHome, ConverterGetsQuotedPathSessionAndPipesAndRunsInItsHome) {
  const std::string home = sandbox->InstallConverter(row().folder);
  sandbox->AddSession(home, "Nightly Orders",
                      std::string("operation Converting\n") + kLetHelperRead + "exit 0\n");
  Settings settings;
  settings.homeDir = sandbox->SettingPath(home);
  sandbox->WriteSettings(settings);

  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly Orders"});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.output, LogText(build(), {"Tavrenwick command line helper.", "Converting"}));

  const Record record = sandbox->ReadRecord();
  ASSERT_TRUE(sandbox->RecordExists()) << "the converter was not started";
  const std::string program = sandbox->SettingPath(home) + ConverterFileName(build());
  const std::vector<std::string> args = record.Arguments();
  ASSERT_EQ(args.size(), 4u) << record.Dump();
  EXPECT_EQ(args[0], program);
  EXPECT_EQ(args[1], "/Session:Nightly Orders");
  const Pipes pipes = ExpectPipeArguments(build(), args);
  // The program's path stands in quotes, so that blanks in the home cannot split it. Only a
  // Windows program sees the command line itself; natively the arguments above are what the
  // same line splits into.
  if (build() == Build::Win32) {
    EXPECT_EQ(record.One("commandline"),
              "\"" + program + "\" " + ArgumentsText("Nightly Orders", pipes));
  }
  EXPECT_EQ(sandbox->FromProgramPath(record.One("cwd")), home);
  EXPECT_EQ(record.Count("status-connected"), 1u) << record.Dump();
  EXPECT_EQ(record.Count("command-client"), 1u) << record.Dump();
  EXPECT_EQ(record.One("exit"), "0");
}

INSTANTIATE_TEST_SUITE_P(, E2ECommandLineHome, OnEveryBuild(kHomes), CaseName<HomeCase>);

// ---------------------------------------------------------------------------------------------
// Session names that the command line has to carry whole: each arrives as the one value of
// /Session:, and the converter finds its script by it.

struct NameCase {
  const char* name;
  const char* session;
};

const NameCase kNames[] = {
    {"Blanks", "Nightly  Orders  2024"},
    {"LeadingBlank", " Orders"},
    {"Quotes", "Say \"Hello\" to \"Orders\""},
    {"TrailingBackslash", "Orders\\"},
    {"BackslashesBeforeQuote", "C:\\Data\\\"Orders\\\\"},
    {"MarkerInside", "A/Session:B /Pipe_Status:x"},
    {"NonAscii", "Größe – Bestellungen"},
};

class E2ECommandLineName : public E2EWith<NameCase> {};

TEST_P(E2ECommandLineName, NameArrivesWholeAsTheOneValueOfSession) {
  const std::string session = row().session;
  // An exit code of its own shows that the converter found this very script.
  sandbox->SetUpSession(session, "operation Found\nexit 7\n");

  const Outcome outcome = sandbox->RunRedirected({"/Session:" + session});
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 7) << outcome.output;
  const Record record = sandbox->ReadRecord();
  const std::vector<std::string> args = record.Arguments();
  ASSERT_EQ(args.size(), 4u) << record.Dump();
  EXPECT_EQ(args[1], "/Session:" + session);
  ExpectPipeArguments(build(), args);
  EXPECT_EQ(record.One("exit"), "7");
}

INSTANTIATE_TEST_SUITE_P(, E2ECommandLineName, OnEveryBuild(kNames), CaseName<NameCase>);

// ---------------------------------------------------------------------------------------------
// An empty home directory: the bare file name, found beside the helper, and no working
// directory of its own.

class E2ECommandLine : public E2E {};

TEST_P(E2ECommandLine, EmptyHomeIsPassedOnAndRefusedBySystem) {
  // With no home directory the command line names the bare file, and the converter is to start
  // in an empty working directory, which the system refuses: the run says so with the system's
  // own text, even though a converter stands beside the helper.
  const std::string helperDir = sandbox->InstallConverter("Helper Dir");
  sandbox->AddSession(helperDir, "Nightly Orders",
                      std::string("operation Converting\n") + "exit 6\n");
  const std::string workDir = sandbox->Root() + "/Work Dir";
  std::filesystem::create_directories(workDir);
  Settings settings;
  settings.homeDir = "";
  sandbox->WriteSettings(settings);

  RunOptions options;
  options.helperDir = helperDir;
  options.cwd = workDir;
  const Outcome outcome = sandbox->RunRedirected({"/Session:Nightly Orders"}, options);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, ShellCode(-1));
  const std::vector<std::string> lines = SplitLines(outcome.output);
  ASSERT_EQ(lines.size(), 3u) << outcome.output;
  EXPECT_EQ(lines[0], "Tavrenwick command line helper.");
  const std::string prefix = "-- Error creating process: ";
  ASSERT_EQ(lines[1].substr(0, prefix.size()), prefix) << outcome.output;
  EXPECT_GT(lines[1].size(), prefix.size()) << "the system's text is missing";
  // An empty text is no home directory, and the run says where to set one.
  EXPECT_EQ(lines[2],
            "-- HomeDir is not set in " +
                (build() == Build::Native
                     ? sandbox->SettingsFile()
                     : std::string("HKEY_CURRENT_USER\\Software\\Corvantic\\Quellmarsh\\Common")) +
                ".")
      << outcome.output;
  EXPECT_FALSE(sandbox->RecordExists()) << "no converter may have run:\n"
                                        << sandbox->ReadRecord().Dump();
}

INSTANTIATE_TEST_SUITE_P(, E2ECommandLine, EveryBuild(), BuildParamName);

}  // namespace
}  // namespace e2e
