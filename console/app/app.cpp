#include "app.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include "platform/console_device.h"
#include "platform/control.h"
#include "platform/environment.h"
#include "platform/local_time.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/session_lock.h"
#include "session/converter_session.h"
#include "session/single_instance.h"
#include "settings/log_file_path.h"
#include "settings/settings.h"
#include "version.h"

namespace {

CWinApp* g_application = nullptr;

const char16_t kSessionMarker[] = u"/Session:";
const char16_t kFatalInitText[] = u"Fatal Error: MFC initialization failed\n";
// The native build's usage: the string table's, with the program named as a Linux shell calls it.
const char16_t kNativeUsageTemplate[] =
    u"Invalid arguments.\r\n\r\nUsage: \r\n  %s_Cons /Session:\"Session Name\"\r\n";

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

WString UsageTemplate() {
  return platform::kWindowsIntroduction ? LoadResourceString(IDS_USAGE)
                                        : WString(kNativeUsageTemplate);
}

void PrintMessage(CConsoleWriter& console, unsigned resourceId) {
  PrintTemplate(console, LoadResourceString(resourceId));
}

void PrintTemplate(CConsoleWriter& console, const WString& pattern) {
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

// Windows users reach for "/?" and "/help", POSIX users for "-h" and "--help"; both kinds of
// users may type them in any case.
const char16_t* const kHelpArguments[] = {u"/?", u"-?", u"/help", u"-h", u"--help"};
const char16_t* const kVersionArguments[] = {u"--version", u"/version"};

char16_t LowerAscii(char16_t c) { return c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c; }

template <size_t N>
bool IsOneOf(const WString& argument, const char16_t* const (&choices)[N]) {
  for (const char16_t* choice : choices) {
    const WString wanted = choice;
    if (wanted.size() != argument.size()) continue;
    size_t i = 0;
    while (i < wanted.size() && LowerAscii(argument[i]) == wanted[i]) ++i;
    if (i == wanted.size()) return true;
  }
  return false;
}

// One row of the help's tables: the name, padded to the column of the meaning.
WString HelpRow(const WString& indent, const WString& name, size_t column, const WString& meaning) {
  WString row = indent + name;
  row.append(row.size() < column ? column - row.size() : 1, u' ');
  return row + meaning + u"\r\n";
}

}  // namespace

bool IsHelpArgument(const WString& argument) { return IsOneOf(argument, kHelpArguments); }

bool IsVersionArgument(const WString& argument) { return IsOneOf(argument, kVersionArguments); }

WString HelpText(const WString& usage) {
  // The usage text without its first line, and on Windows with the blank line after it, which
  // parts the banner from the usage; natively the help has no banner, and starts with "Usage:".
  const size_t firstLineEnd = usage.find(u'\n');
  WString help = firstLineEnd == WString::npos ? usage : usage.substr(firstLineEnd + 1);
  if (!platform::kWindowsIntroduction) {
    help.erase(0, std::min(help.size(), help.find_first_not_of(u"\r\n")));
  }

  const WString keys = u"Software\\Corvantic\\" + WString(kProductTitle) + u"\\";
  const WString common = keys + u"Common";
  const WString manager = keys + u"SessionManager";
  const size_t settingColumn = 27;
  help +=
      u"\r\n"
      u"Runs one saved session of the " +
      WString(kConverterBaseName) +
      u" converter (installed separately):\r\n"
      u"starts the converter for that session, shows what it reports, turns Ctrl+C\r\n"
      u"into a clean stop, and exits with the converter's exit code.\r\n"
      u"\r\n"
      u"Settings, in " +
      WString(platform::kUserSettingsPlace) + u":\r\n";
  help += u"  " + common + u"\r\n";
  help += HelpRow(u"    ", u"HomeDir", settingColumn,
                  u"the converter's folder, ending with a separator");
  help += u"  " + manager + u"\r\n";
  help += HelpRow(u"    ", u"HideCommandLineWindow", settingColumn, platform::kHideWindowHelp);
  help += u"  " + manager + u", and for one session\r\n";
  help += u"  " + manager + u"\\Sessions\\<session name>\r\n";
  help += HelpRow(u"    ", u"MaxRunSeconds", settingColumn,
                  u"stop the converter after so many seconds");
  help += HelpRow(u"    ", u"MaxQuietSeconds", settingColumn,
                  u"stop it after so many seconds without status");
  help += HelpRow(u"    ", u"LogFile", settingColumn, u"append a record of each run to this file,");
  help += HelpRow(u"    ", u"", settingColumn, u"{session} standing for the session's name,");
  help += HelpRow(u"    ", u"", settingColumn, u"{date} for the run's start date");
  help +=
      HelpRow(u"    ", u"SingleInstance", settingColumn, u"not 0: one run of a session at a time");

  struct ExitCodeRow {
    WString code;
    const char16_t* meaning;
  };
  const ExitCodeRow exitCodes[] = {
      {u"the converter's own", u"the converter ran and ended"},
      {platform::ExitCodeText(-1), u"a wrong argument, or the converter could not be"},
      {WString(), u"started, reached or stopped"},
      {platform::ExitCodeText(1), u"the helper's own start-up failed"},
      {platform::ExitCodeText(platform::kTerminatedExitCode),
       u"the converter ignored the stop and was terminated"},
      {platform::ExitCodeText(platform::kTimedOutExitCode),
       u"a limit of the settings stopped the run"},
      {platform::ExitCodeText(platform::kSessionBusyExitCode),
       u"another run of the session was going on"},
      {platform::kControlExitCodesText, u"a stop came before the converter started"},
  };
  size_t codeColumn = 0;
  for (const ExitCodeRow& row : exitCodes) codeColumn = std::max(codeColumn, row.code.size());
  help += u"\r\nExit codes:\r\n";
  for (const ExitCodeRow& row : exitCodes) {
    help += HelpRow(u"  ", row.code, codeColumn + 4, row.meaning);
  }
  return help;
}

WString VersionText() {
  return u"Tavrenwick_Cons " + text::FromUtf8(TAVRENWICK_VERSION_TEXT) + u"\r\n";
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

WString RunEndedText(int32_t exitCode, int64_t elapsedSeconds, bool stopped) {
  return u"Exit code " + text::FromInt(exitCode) + u" after " +
         text::FromUtf8(std::to_string(elapsedSeconds / 3600)) + u":" +
         TwoDigits(elapsedSeconds / 60 % 60) + u":" + TwoDigits(elapsedSeconds % 60) +
         (stopped ? u", after a stop." : u".");
}

RunLog::RunLog(CConsoleWriter& console, const WString& sessionName,
               const platform::LocalTime& started)
    : m_console(console), m_start(std::chrono::steady_clock::now()) {
  m_console.WriteRecordLine(RunStartedText(sessionName, started));
}

int RunLog::End(int exitCode) {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - m_start);
  m_console.WriteRecordLine(RunEndedText(platform::ExitCodeAsReceived(exitCode), elapsed.count(),
                                         theSession.m_bStopSaid.load() != 0),
                            /* last */ true);
  return exitCode;
}

void BeginRecord(CConsoleWriter& console, const WString& sessionName, const RunSettings& settings,
                 const WString& settingsFile, const EnvironmentLookup& environment,
                 std::unique_ptr<RunLog>& log) {
  // The log file is opened first, so that it gets the run's first line too; a failure to open
  // it is said after the lines about the settings, in the order the settings are read.
  // One moment for the run's start: the log file's {date} and the first line agree.
  const platform::LocalTime started = platform::LocalNow();
  const WString logPath = LogFilePath(settings.logFile, sessionName, environment, started);
  WString logFailure;
  const bool logOpened = logPath.empty() || console.OpenLogFile(logPath, logFailure);
  log = std::make_unique<RunLog>(console, sessionName, started);
  for (const IgnoredValue& ignored : settings.ignored) {
    console.WriteErrorLine(IgnoredText(ignored, settingsFile), LineKind::HelperWarning);
  }
  if (!logOpened) console.WriteErrorLine(logFailure, LineKind::HelperWarning);
}

void WriteLimitsLine(CConsoleWriter& console, const RunSettings& settings) {
  const WString limits = LimitsText(settings.limits);
  if (!limits.empty()) console.WriteRecordLine(limits);
}

RunTitle::RunTitle(CConsoleWriter& console, const WString& sessionName) : m_console(console) {
  m_console.BeginTitle(u"Tavrenwick_Cons: " + sessionName);
}

RunTitle::~RunTitle() { m_console.EndTitle(); }

ConsoleWindowCalls SystemWindowCalls() {
  return {platform::ConsoleIsShared, platform::HideConsoleWindow, platform::ShowConsoleWindowAgain};
}

HiddenWindow::HiddenWindow(bool hide, const ConsoleWindowCalls& calls) {
  if (!hide) return;
  // Asked before the converter starts, which shares the console as well.
  const bool shared = calls.isShared();
  const bool wasVisible = calls.hide();
  // A window that someone else had hidden stays as they left it.
  if (shared && wasVisible) m_showAgain = calls.showAgain;
}

HiddenWindow::~HiddenWindow() {
  if (m_showAgain != nullptr) m_showAgain();
}

namespace {

// The shell's prompt comes where the cursor stands; natively it must not land on the run's last
// line, whichever way the run ended.
int EndOnFreshLine(CConsoleWriter& console, int exitCode) {
  if (platform::kEndOnFreshLine && console.IsConsole() && !console.EndsLine()) {
    console.WriteText(u"\r\n");
  }
  return exitCode;
}

}  // namespace

int ConsoleMain(const std::vector<WString>& arguments) {
  if (!AfxWinInit(platform::GetOwnModule(), nullptr, platform::GetProcessCommandLine(), 0)) {
    platform::PrintToStandardOutput(kFatalInitText);
    return 1;
  }

  CConsoleWriter console;
  theSession.TrackClosingConsole(console);
  // On every way out: a console closed after this function has no run's sinks to reach.
  struct ForgetClosingConsole {
    ~ForgetClosingConsole() { theSession.ForgetClosingConsole(); }
  } forgetClosingConsole;
  // A handler the system refused does not stop the run: the converter still does its work, and
  // Ctrl+C then ends the helper as the system would end any program, the converter with it.
  const bool handlerInstalled = platform::InstallControlHandler(ConsoleCtrlHandler);
  static_cast<void>(handlerInstalled);
  const bool help = arguments.size() == 2 && IsHelpArgument(arguments[1]);
  const bool version = arguments.size() == 2 && IsVersionArgument(arguments[1]);
  if (platform::kWindowsIntroduction || !(help || version)) PrintMessage(console, IDS_BANNER);

  if (help) {
    console.WriteText(HelpText(text::FormatOne(UsageTemplate(), kConverterBaseName)));
    return 0;
  }
  if (version) {
    console.WriteText(VersionText());
    return 0;
  }
  const WString sessionName = arguments.size() == 2 ? GetSessionName(arguments[1]) : WString();
  if (sessionName.empty()) {
    PrintTemplate(console, UsageTemplate());
    return -1;
  }

  // The run's settings are read once, here: the lines about them follow the run's first line.
  const RunSettings settings = ReadRunSettings(kProductTitle, sessionName);
  std::unique_ptr<RunLog> log;
  BeginRecord(console, sessionName, settings, platform::UserSettingsFile(),
              platform::EnvironmentValue, log);
  // Before anything of the run starts: a run refused here has started nothing.
  const SingleInstanceGuard singleInstance(settings.singleInstance, sessionName, console);
  if (singleInstance.Refused()) {
    return EndOnFreshLine(console, log->End(SingleInstanceGuard::RefusedExitCode()));
  }
  WriteLimitsLine(console, settings);
  RunTitle title(console, sessionName);
  const HiddenWindow window(settings.hideWindow, SystemWindowCalls());
  const int exitCode = log->End(
      theSession.Run(kProductTitle, kConverterBaseName, sessionName, &console, settings.limits));
  return EndOnFreshLine(console, exitCode);
}
