#pragma once

// The application object and the little of an application framework that the helper uses:
// initialisation, the application object with its InitInstance, and string resources.

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/text.h"
#include "output/console_writer.h"
#include "platform/local_time.h"
#include "platform/module.h"
#include "settings/log_file_path.h"
#include "settings/settings.h"

class CWinApp {
 public:
  CWinApp();
  virtual ~CWinApp();
  CWinApp(const CWinApp&) = delete;
  CWinApp& operator=(const CWinApp&) = delete;

  // Called once by the framework's initialisation; false makes the initialisation fail.
  virtual bool InitInstance();

  platform::ModuleHandle m_hInstance = nullptr;
  WString m_strCmdLine;
  int m_nCmdShow = 0;
};

class CConsoleApp : public CWinApp {
 public:
  bool InitInstance() override;
};

// The one application object of the process, if there is one.
CWinApp* AfxGetApp();

// Initialises the framework for the application object: false when there is none, when the
// module handle is missing, or when the application refuses to start.
bool AfxWinInit(platform::ModuleHandle instance, platform::ModuleHandle previousInstance,
                const WString& commandLine, int showCommand);

// The string resource with that id from the program's own string table; empty when there is
// none.
WString LoadResourceString(unsigned id);

constexpr unsigned IDS_BANNER = 103;
constexpr unsigned IDS_USAGE = 104;

// The converter's base name; it names the converter's program and fills both string resources.
extern const char16_t kConverterBaseName[];
// The product title: it names the product's registry keys.
extern const char16_t kProductTitle[];

void PrintMessage(CConsoleWriter& console, unsigned resourceId);
// Prints a template of the string table's kind, "%s" filled with the converter's base name;
// nothing for an empty one.
void PrintTemplate(CConsoleWriter& console, const WString& pattern);

// The usage text's template: the string table's on Windows, natively the program's own, which
// names the program without ".exe" (platform::kWindowsIntroduction).
WString UsageTemplate();

// The session name that the one argument holds, or the empty text.
WString GetSessionName(const WString& argument);

// The calls around the console window, given to HiddenWindow so that its decisions can be
// tried without a window; SystemWindowCalls gives the platform's.
struct ConsoleWindowCalls {
  // Whether another process shares the console (true when that cannot be told).
  bool (*isShared)();
  // Hides the window; true when it was visible until then.
  bool (*hide)();
  // Shows it again without taking the focus.
  void (*showAgain)();
};
ConsoleWindowCalls SystemWindowCalls();

// While it lives, the console window is hidden when the product's settings ask for it. A console
// that the helper shares with the program that started it (a command prompt, a batch file) is
// that program's as well: its window is shown again when the object goes, on every way out of
// the run, if the window was visible when it was hidden. A console of the helper's alone (made
// for it by a shortcut or a scheduled task) goes with the helper, and stays hidden to its end.
class HiddenWindow {
 public:
  // hide: what the HideCommandLineWindow setting says.
  HiddenWindow(bool hide, const ConsoleWindowCalls& calls);
  ~HiddenWindow();
  HiddenWindow(const HiddenWindow&) = delete;
  HiddenWindow& operator=(const HiddenWindow&) = delete;

 private:
  void (*m_showAgain)() = nullptr;
};

// The arguments that ask for the help ("/?", "-?", "/help", "-h", "--help") and for the
// version ("--version", "/version"), in any case.
bool IsHelpArgument(const WString& argument);
bool IsVersionArgument(const WString& argument);

// What the help prints (after the banner on Windows): the usage text without its first line, which
// calls the arguments invalid (natively without the blank line after it too, as there is no
// banner to part it from), then what the helper does, where its settings are on this build,
// every setting and the exit codes.
WString HelpText(const WString& usage);
// "Tavrenwick_Cons <version>", the version the build was made with, and a line break.
WString VersionText();

// The first and the last line of a run in a log, without their "-- " mark: when the run
// started, and how and after how long it ended.
WString RunStartedText(const WString& sessionName, const platform::LocalTime& now);
// A run that wrote a stop's or a limit's line says so at the end of its last line: its code
// stays the converter's, but a stopped run must not read as a plain success.
WString RunEndedText(int32_t exitCode, int64_t elapsedSeconds, bool stopped = false);

// Whoever reads a redirected output or the log file later learns when the run started, and
// with which code and after how long it ended; a console keeps its layout.
class RunLog {
 public:
  // Writes the first line, with the run's start as the local time gives it.
  RunLog(CConsoleWriter& console, const WString& sessionName, const platform::LocalTime& started);
  // Writes the last line, which ends the log file, and gives the code back.
  int End(int exitCode);

 private:
  CConsoleWriter& m_console;
  std::chrono::steady_clock::time_point m_start;
};

// The first lines of a run, in their order: the log file is opened (when the settings name one),
// the run's first line, a line for each setting that was passed over, and the line that says the
// log file cannot be written. The log gives the run its last line. The session's lock comes
// next, and WriteLimitsLine after it for a run that goes on.
void BeginRecord(CConsoleWriter& console, const WString& sessionName, const RunSettings& settings,
                 const WString& settingsFile, const EnvironmentLookup& environment,
                 std::unique_ptr<RunLog>& log);
// The limits in force, "-- Limits: ...", for a redirected output and the log file.
void WriteLimitsLine(CConsoleWriter& console, const RunSettings& settings);

// On a console, the title names the run and shows its percentage while the run goes on; the
// console's own title comes back when the object goes, on every way out of the run.
class RunTitle {
 public:
  RunTitle(CConsoleWriter& console, const WString& sessionName);
  ~RunTitle();
  RunTitle(const RunTitle&) = delete;
  RunTitle& operator=(const RunTitle&) = delete;

 private:
  CConsoleWriter& m_console;
};

// The entry point, given the argument vector (the program first). It makes the console writer
// that the whole run writes through. Returns the exit code of the process.
int ConsoleMain(const std::vector<WString>& arguments);
