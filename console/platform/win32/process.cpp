#include "platform/process.h"

#include <windows.h>

#include <vector>

#include "system_text.h"
#include "unique_handle.h"
#include "wide.h"

namespace platform {

const char16_t kExecutableSuffix[] = u".exe";
// ERROR_CANCELLED: the operation was cancelled by the user.
const int32_t kTerminatedExitCode = 1223;

namespace {

// The buffers that process creation is given.
constexpr size_t kCommandLineChars = 780;
constexpr size_t kDirectoryChars = 260;

std::vector<wchar_t> Buffer(const WString& text, size_t chars) {
  std::vector<wchar_t> buffer(chars, L'\0');
  for (size_t i = 0; i < text.size() && i + 1 < chars; ++i) buffer[i] = static_cast<wchar_t>(text[i]);
  return buffer;
}

class Win32Process final : public ConverterProcess {
 public:
  Win32Process(HANDLE process, HANDLE thread) : m_process(process), m_thread(thread) {}

  ProcessWait Wait(uint32_t milliseconds) override {
    return ::WaitForSingleObject(m_process.get(), milliseconds) == WAIT_TIMEOUT ? ProcessWait::Timeout
                                                                             : ProcessWait::Ended;
  }

  void WaitForever() override { ::WaitForSingleObject(m_process.get(), INFINITE); }

  bool Terminate() override { return ::TerminateProcess(m_process.get(), kTerminatedExitCode) != 0; }

  int32_t ExitCode() override {
    DWORD code = 0;
    ::GetExitCodeProcess(m_process.get(), &code);
    return static_cast<int32_t>(code);
  }

 private:
  UniqueHandle m_process;
  UniqueHandle m_thread;
};

}  // namespace

std::unique_ptr<ConverterProcess> StartProcess(const WString& commandLine,
                                               const WString& workingDirectory,
                                               WString& failureText) {
  std::vector<wchar_t> line = Buffer(commandLine, kCommandLineChars);
  std::vector<wchar_t> directory = Buffer(workingDirectory, kDirectoryChars);
  STARTUPINFOW startup;
  ::ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ::ZeroMemory(&info, sizeof info);
  const BOOL created = ::CreateProcessW(
      /* lpApplicationName */ nullptr, line.data(),
      /* lpProcessAttributes */ nullptr, /* lpThreadAttributes */ nullptr,
      /* bInheritHandles */ FALSE, /* dwCreationFlags */ 0, /* lpEnvironment */ nullptr,
      directory.data(), &startup, &info);
  if (!created) {
    failureText = SystemText(::GetLastError());
    return nullptr;
  }
  return std::make_unique<Win32Process>(info.hProcess, info.hThread);
}

}  // namespace platform
