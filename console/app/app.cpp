#include "app.h"

#include <chrono>
#include <string>

#include "platform/control.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "session/converter_session.h"
#include "session/single_instance.h"
#include "settings/settings.h"

namespace {

CWinApp* g_application = nullptr;

const char16_t kSessionMarker[] = u"/Session:";
const char16_t kFatalInitText[] = u"Fatal Error: MFC initialization failed\n";

}  // namespace

const char16_t kConverterBaseName[] = u"Tavrenwick";
const char16_t kProductTitle[] = u"Quellmarsh";

CWinApp::CWinApp() {
  if (g_application == nullptr) g_application = this;
}

CWinApp::~CWinApp() {
  if (g_application == this) g_application = nullptr;
}

bool CWinApp::InitInstance() { return true; }

bool CConsoleApp::InitInstance() { return CWinApp::InitInstance(); }

CWinApp* AfxGetApp() { return g_application; }

bool AfxWinInit(platform::ModuleHandle instance, platform::ModuleHandle /*previousInstance*/,
                const WString& commandLine, int showCommand) {
  CWinApp* app = AfxGetApp();
  if (app == nullptr || instance == nullptr) return false;
  app->m_hInstance = instance;
  app->m_strCmdLine = commandLine;
  app->m_nCmdShow = showCommand;
  return app->InitInstance();
}

WString LoadResourceString(unsigned id) {
  WString text;
  platform::LoadStringResource(platform::GetOwnModule(), id, text);
  return text;
}

// The process-wide application object. The session record belongs to the session's own layer;
// neither needs the other while it is made.
CConsoleApp theApp;

void PrintMessage(CConsoleWriter& console, unsigned resourceId) {
  const WString pattern = LoadResourceString(resourceId);
  if (pattern.empty()) return;
  console.WriteText(text::FormatOne(pattern, kConverterBaseName));
}

WString GetSessionName(const WString& argument) {
  // Only an argument that starts with the marker names a session; the usage text shows no
  // other form, and anything in front of the marker would otherwise end up in the name.
  const WString marker = kSessionMarker;
  if (argument.compare(0, marker.size(), marker) != 0) return WString();
  return argument.substr(marker.size());
}

namespace {

// A number with at least two digits, as a clock shows it.
WString TwoDigits(int64_t number) {
  std::string digits = std::to_string(number);
  if (digits.size() < 2) digits.insert(0, 2 - digits.size(), '0');
  return text::FromUtf8(digits);
}

}  // namespace

WString RunStartedText(const WString& sessionName, const platform::LocalTime& now) {
  return u"Session \"" + sessionName + u"\" started " + text::FromUtf8(std::to_string(now.year)) +
         u"-" + TwoDigits(now.month) + u"-" + TwoDigits(now.day) + u" " + TwoDigits(now.hour) +
         u":" + TwoDigits(now.minute) + u":" + TwoDigits(now.second) + u".";
}

WString RunEndedText(int32_t exitCode, int64_t elapsedSeconds) {
  return u"Exit code " + text::FromInt(exitCode) + u" after " +
         text::FromUtf8(std::to_string(elapsedSeconds / 3600)) + u":" +
         TwoDigits(elapsedSeconds / 60 % 60) + u":" + TwoDigits(elapsedSeconds % 60) + u".";
}

RunLog::RunLog(CConsoleWriter& console, const WString& sessionName)
    : m_console(console),
      m_active(!console.IsConsole()),
      m_start(std::chrono::steady_clock::now()) {
  if (m_active) m_console.WriteErrorLine(RunStartedText(sessionName, platform::LocalNow()));
}

int RunLog::End(int exitCode) {
  if (m_active) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::steady_clock::now() - m_start);
    m_console.WriteErrorLine(RunEndedText(platform::ExitCodeAsReceived(exitCode), elapsed.count()));
  }
  return exitCode;
}

RunTitle::RunTitle(CConsoleWriter& console, const WString& sessionName) : m_console(console) {
  m_console.BeginTitle(u"Tavrenwick_Cons: " + sessionName);
}

RunTitle::~RunTitle() { m_console.EndTitle(); }

void HideWindowIfAsked(const WString& productTitle, void (*hide)()) {
  if (IsCommandLineWindowHidden(productTitle)) hide();
}

int ConsoleMain(const std::vector<WString>& arguments) {
  if (!AfxWinInit(platform::GetOwnModule(), nullptr, platform::GetProcessCommandLine(), 0)) {
    platform::PrintToStandardOutput(kFatalInitText);
    return 1;
  }

  CConsoleWriter console;
  // A handler the system refused does not stop the run: the converter still does its work, and
  // Ctrl+C then ends the helper as the system would end any program, the converter with it.
  const bool handlerInstalled = platform::InstallControlHandler(ConsoleCtrlHandler);
  static_cast<void>(handlerInstalled);
  PrintMessage(console, IDS_BANNER);

  if (arguments.size() != 2) {
    PrintMessage(console, IDS_USAGE);
    return -1;
  }
  const WString sessionName = GetSessionName(arguments[1]);
  if (sessionName.empty()) {
    PrintMessage(console, IDS_USAGE);
    return -1;
  }

  RunLog log(console, sessionName);
  const SingleInstanceGuard singleInstance(kProductTitle, sessionName, console);
  if (singleInstance.Refused()) return log.End(SingleInstanceGuard::RefusedExitCode());
  RunTitle title(console, sessionName);
  HideWindowIfAsked(kProductTitle, platform::HideConsoleWindow);
  return log.End(theSession.Run(kProductTitle, kConverterBaseName, sessionName, &console));
}
