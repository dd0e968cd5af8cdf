// The example scripts that ship with the helper, run as they stand: the batch file under cmd.exe
// for the Windows build, the shell script under sh natively. Each must take the failure branch
// for every exit code but 0, the helper's own -1 included, which "if errorlevel 1" would miss.

#include <filesystem>

#include "harness.h"

namespace e2e {
namespace {

namespace fs = std::filesystem;

struct ScriptCase {
  const char* name;
  const char* sessionToRun;   // the session the script is given; only "Nightly Orders" exists
  const char* converterExit;  // the script's "exit" line
  const char* converterEnds;  // the code the converter records for its end
  int helperCode;             // the helper's exit code, as the process ends with it
  bool success;               // the script takes its success branch
  std::vector<std::string> helperLines;  // the helper's own lines after the banner
};

const ScriptCase kScriptCases[] = {
    {"ConverterSucceeds", "Nightly Orders", "exit 0\n", "0", 0, true, {"Converting Orders"}},
    {"ConverterFails", "Nightly Orders", "exit 3\n", "3", 3, false, {"Converting Orders"}},
    // A session that the converter does not know: the helper fails on its own account.
    {"HelperFails",
     "Returns",
     "exit 0\n",
     "2",
     -1,
     false,
     {"-- Error connecting to converter. Check session name.",
      "-- The converter ended with exit code 2."}},
};

// The shipped script of the build, in the source tree (the fixtures folder is tests/fixtures).
std::string ShippedScript(Build build) {
  const fs::path source = fs::path(TAVRENWICK_FIXTURE_DIR).parent_path().parent_path();
  return (source / (build == Build::Native ? "packaging/linux/run-session.sh"
                                           : "packaging/windows/run-session.cmd"))
      .string();
}

// The exit code as the script's own language shows it: %ERRORLEVEL% is the whole signed code,
// $? only its low eight bits.
std::string CodeAsScriptShowsIt(Build build, int code) {
  return std::to_string(build == Build::Native ? ShellCode(code) : code);
}

class E2ERunSessionScript : public E2EWith<ScriptCase> {};

TEST_P(E2ERunSessionScript, BranchesOnTheExitCode) {
  const ScriptCase& c = row();
  sandbox->SetUpSession("Nightly Orders", std::string("operation Converting Orders\n") +
                                              kLetHelperRead + c.converterExit);

  // The script stands beside the helper, as in the package, in a folder with a blank. Asking
  // for the helper's command puts a copy of the helper there.
  RunOptions options;
  options.helperDir = sandbox->Root() + "/Helper Dir";
  const std::vector<std::string> helper = sandbox->HelperCommand({}, options);
  ASSERT_EQ(fs::path(helper.back()).parent_path(), fs::path(options.helperDir));
  const std::string shipped = ShippedScript(build());
  const std::string script = options.helperDir + "/" + fs::path(shipped).filename().string();
  std::error_code error;
  fs::copy_file(shipped, script, fs::copy_options::overwrite_existing, error);
  ASSERT_FALSE(error) << "cannot copy " << shipped << ": " << error.message();

  Outcome outcome;
  if (build() == Build::Native) {
    outcome = sandbox->RunCommandRedirected({"sh", script, c.sessionToRun});
  } else {
    // cmd /c strips the quotes of a quoted script path when more quotes follow, so the script
    // is named without its folder, from its folder, as a scheduled task started there does.
    options.cwd = options.helperDir;
    const std::string name = fs::path(script).filename().string();
    outcome = sandbox->RunCommandRedirected(
        sandbox->ProgramCommand({"cmd", "/c", name, c.sessionToRun}), options);
  }
  ASSERT_TRUE(outcome.finished);

  std::vector<std::string> expected = {"Tavrenwick command line helper.",
                                       StartedLine(c.sessionToRun)};
  expected.insert(expected.end(), c.helperLines.begin(), c.helperLines.end());
  expected.push_back(EndedLine(LoggedCode(build(), c.helperCode)));
  // The script's verdict stands on a line of its own; the batch file puts an empty one before
  // it, since the Windows helper ends behind its last text.
  if (build() == Build::Win32) expected.push_back("");
  const std::string session = std::string("Session \"") + c.sessionToRun + "\" ";
  expected.push_back(c.success ? session + "finished."
                               : session + "failed with exit code " +
                                     CodeAsScriptShowsIt(build(), c.helperCode) + ".");
  EXPECT_EQ(SplitLines(MaskRunTimes(outcome.output)), expected)
      << outcome.output << "standard error:\n"
      << outcome.errors;
  EXPECT_EQ(outcome.exitCode, ShellCode(build(), c.helperCode))
      << "the script ends with the helper's code";

  const Record record = sandbox->ReadRecord();
  EXPECT_EQ(record.One("exit"), c.converterEnds) << record.Dump();
}

INSTANTIATE_TEST_SUITE_P(, E2ERunSessionScript, OnEveryBuild(kScriptCases), CaseName<ScriptCase>);

// The Debian package puts the script among its examples and the helper into /usr/bin: a copy of
// the script in a folder of the user's own finds the helper on the PATH.
TEST(E2ERunSessionScriptNative, FindsTheHelperOnThePathWhenItIsNotBesideIt) {
  Sandbox sandbox(Build::Native);
  sandbox.SetUpSession("Nightly Orders",
                       std::string("operation Converting Orders\n") + kLetHelperRead + "exit 0\n");
  RunOptions options;
  options.helperDir = sandbox.Root() + "/Helper Dir";
  const std::vector<std::string> helper = sandbox.HelperCommand({}, options);
  const fs::path scriptDir = fs::path(sandbox.Root()) / "bin";
  fs::create_directories(scriptDir);
  const std::string script = (scriptDir / "run-session.sh").string();
  std::error_code error;
  fs::copy_file(ShippedScript(Build::Native), script, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_FALSE(fs::exists(scriptDir / "Tavrenwick_Cons"));

  RunOptions withPath;
  withPath.environment["PATH"] = options.helperDir + ":/usr/bin:/bin";
  const Outcome outcome = sandbox.RunCommandRedirected({"sh", script, "Nightly Orders"}, withPath);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output << outcome.errors;
  const std::vector<std::string> lines = SplitLines(MaskRunTimes(outcome.output));
  ASSERT_FALSE(lines.empty()) << outcome.output << outcome.errors;
  EXPECT_EQ(lines.front(), "Tavrenwick command line helper.") << outcome.output;
  EXPECT_EQ(lines.back(), "Session \"Nightly Orders\" finished.") << outcome.output;
  EXPECT_EQ(sandbox.ReadRecord().One("exit"), "0");
}

}  // namespace
}  // namespace e2e
