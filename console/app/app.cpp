#include "app.h"

#include "platform/control.h"
#include "session/converter_session.h"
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

  HideWindowIfAsked(kProductTitle, platform::HideConsoleWindow);
  return theSession.Run(kProductTitle, kConverterBaseName, sessionName, &console);
}
