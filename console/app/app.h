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

// The session name that the one argument holds, or the empty text.
WString GetSessionName(const WString& argument);

// Hides the console window through hide when the product's settings ask for it.
void HideWindowIfAsked(const WString& productTitle, void (*hide)());

// The first and the last line of a run in a log, without their "-- " mark: when the run
// started, and how and after how long it ended.
WString RunStartedText(const WString& sessionName, const platform::LocalTime& now);
WString RunEndedText(int32_t exitCode, int64_t elapsedSeconds);

// Whoever reads a redirected output or the log file later learns when the run started, and
// with which code and after how long it ended; a console keeps its layout.
class RunLog {
 public:
  // Writes the first line.
  RunLog(CConsoleWriter& console, const WString& sessionName);
  // Writes the last line, which ends the log file, and gives the code back.
  int End(int exitCode);

 private:
  CConsoleWriter& m_console;
  std::chrono::steady_clock::time_point m_start;
};

// The first lines of a run, in their order: the log file is opened (when the settings name one),
// the run's first line, a line for each setting that was passed over, the line that says the
// log file cannot be written, and the limits in force. The log gives the run its last line.
void BeginRecord(CConsoleWriter& console, const WString& sessionName, const RunSettings& settings,
                 const WString& settingsFile, const EnvironmentLookup& environment,
                 std::unique_ptr<RunLog>& log);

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
