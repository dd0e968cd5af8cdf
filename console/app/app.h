#pragma once

// The application object and the little of an application framework that the helper uses:
// initialisation, the application object with its InitInstance, and string resources.

#include <vector>

#include "base/text.h"
#include "output/console_writer.h"
#include "platform/module.h"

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

// The entry point, given the argument vector (the program first). It makes the console writer
// that the whole run writes through. Returns the exit code of the process.
int ConsoleMain(const std::vector<WString>& arguments);
