#include "platform/process.h"

#include <windows.h>

#include <vector>

#include "unique_handle.h"
#include "wake_event.h"
#include "wide.h"

namespace platform {

const char16_t kExecutableSuffix[] = u".exe";
// ERROR_CANCELLED: the operation was cancelled by the user.
const int32_t kTerminatedExitCode = 1223;
const int32_t kTimedOutExitCode = 1460;

int32_t ExitCodeAsReceived(int32_t code) { return code; }

WString ExitCodeText(int32_t code) {
  static const char16_t kDigits[] = u"0123456789ABCDEF";
  auto bits = static_cast<uint32_t>(code);
  WString hex;
  do {
    hex.insert(hex.begin(), kDigits[bits % 16]);
    bits /= 16;
  } while (bits != 0);
  return text::FromInt(code) + u" (0x" + hex + u")";
}

namespace {

// The text with its NUL, in a buffer that process creation may write to. The buffer fits the
// text whatever its length: a limit on the command line is the caller's to check, and a line
// cut here would start a converter with other arguments than it was given.
std::vector<wchar_t> Buffer(const WString& text) {
  std::vector<wchar_t> buffer(text.size() + 1, L'\0');
  for (size_t i = 0; i < text.size(); ++i) buffer[i] = static_cast<wchar_t>(text[i]);
  return buffer;
}

// A job that ends its processes when its last handle is closed: the helper holds the only one,
// so the converter cannot outlive a helper that is killed outright (TerminateProcess, taskkill
// /F), whose handles the system closes as it ends it, and what the converter started goes with
// a converter that is terminated. Null when no such job can be made.
UniqueHandle CreateKillOnCloseJob() {
  UniqueHandle job(::CreateJobObjectW(/* lpJobAttributes */ nullptr, /* lpName */ nullptr));
  if (!job) return job;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  ::ZeroMemory(&limits, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                 sizeof limits)) {
    job.reset();
  }
  return job;
}

class Win32Process final : public ConverterProcess {
 public:
  Win32Process(UniqueHandle process, UniqueHandle job)
      : m_process(std::move(process)),
        m_job(std::move(job)),
        m_id(::GetProcessId(m_process.get())) {}

  ProcessWait Wait(uint32_t milliseconds, const Wake* wake) override {
    const HANDLE handles[2] = {m_process.get(), WakeEvent(wake)};
    // The process comes first, so that a process that has ended is reported as ended even when
    // the wake is raised too.
    const DWORD result = ::WaitForMultipleObjects(/* nCount */ handles[1] ? 2 : 1, handles,
                                                  /* bWaitAll */ FALSE, milliseconds);
    if (result == WAIT_TIMEOUT) return ProcessWait::Timeout;
    if (result == WAIT_OBJECT_0 + 1) return ProcessWait::Woken;
    // A converter that ended by itself may leave programs of its own running, a report viewer or
    // a service: they are the user's now, and the job's close must not end them. One that the
    // helper terminated takes what it started along when the job is closed. Should the system
    // refuse to lift the limit, they go with the helper, as they did before.
    if (result == WAIT_OBJECT_0 && !m_terminated) static_cast<void>(KeepJobAfterHelper());
    // A wait that fails cannot tell whether the process still runs: the exit code is then not
    // to be trusted, and ExitCode says so.
    if (result == WAIT_FAILED) m_waitError = ::GetLastError();
    return ProcessWait::Ended;
  }

  void WaitForever() override {
    if (::WaitForSingleObject(m_process.get(), INFINITE) == WAIT_FAILED)
      m_waitError = ::GetLastError();
  }

  bool Terminate() override {
    m_terminated = true;
    return ::TerminateProcess(m_process.get(), kTerminatedExitCode) != 0;
  }

  bool ExitCode(int32_t& code, SystemError& error) override {
    if (m_waitError != ERROR_SUCCESS) {
      error.code = m_waitError;
      return false;
    }
    DWORD exitCode = 0;
    if (!::GetExitCodeProcess(m_process.get(), &exitCode)) {
      error.code = ::GetLastError();
      return false;
    }
    code = static_cast<int32_t>(exitCode);
    return true;
  }

  void LetOutliveHelper() override {
    // Should this fail, the converter goes with the helper after all; there is nothing better
    // to do with the little time a closing console leaves.
    static_cast<void>(KeepJobAfterHelper());
  }

  bool IsOwnProcess(uint32_t processId) const override {
    // The helper holds the converter's handle, so its id stays the converter's.
    if (m_id != 0 && processId == m_id) return true;
    if (!m_job) return false;
    // The full query right first: Wine's IsProcessInJob refuses a handle with the limited one
    // alone, which Windows takes. The limited right is what a process of another integrity
    // level still gives.
    for (const DWORD access : {PROCESS_QUERY_INFORMATION, PROCESS_QUERY_LIMITED_INFORMATION}) {
      UniqueHandle other(::OpenProcess(access, /* bInheritHandle */ FALSE, processId));
      BOOL inJob = FALSE;
      if (other && ::IsProcessInJob(other.get(), m_job.get(), &inJob)) return inJob != FALSE;
    }
    return false;
  }

 private:
  // Lifts the job's kill-on-close limit, so that what is in the job outlives the job's handle.
  // False when the job keeps it.
  bool KeepJobAfterHelper() {
    if (!m_job) return true;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    ::ZeroMemory(&limits, sizeof limits);
    return ::SetInformationJobObject(m_job.get(), JobObjectExtendedLimitInformation, &limits,
                                     sizeof limits) != FALSE;
  }

  UniqueHandle m_process;
  UniqueHandle m_job;
  DWORD m_id;  // 0 when it cannot be had
  DWORD m_waitError = ERROR_SUCCESS;
  // Set once the helper has asked for the termination; the worker's thread alone reads it.
  bool m_terminated = false;
};

}  // namespace

std::unique_ptr<ConverterProcess> StartProcess(const WString& commandLine,
                                               const WString& workingDirectory,
                                               SystemError& error) {
  std::vector<wchar_t> line = Buffer(commandLine);
  std::vector<wchar_t> directory = Buffer(workingDirectory);
  STARTUPINFOW startup;
  ::ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ::ZeroMemory(&info, sizeof info);
  UniqueHandle job = CreateKillOnCloseJob();
  // Created suspended, so that it is in the job before it runs a single instruction, and so
  // before it can start a process of its own outside it.
  const BOOL created = ::CreateProcessW(
      /* lpApplicationName */ nullptr, line.data(),
      /* lpProcessAttributes */ nullptr, /* lpThreadAttributes */ nullptr,
      /* bInheritHandles */ FALSE, /* dwCreationFlags */ CREATE_SUSPENDED,
      /* lpEnvironment */ nullptr, directory.data(), &startup, &info);
  if (!created) {
    error.code = ::GetLastError();
    return nullptr;
  }
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  // Before Windows 8 a process belongs to one job at most, and a helper that runs in a job of
  // its caller's (a scheduler's, say) that does not allow breakaway cannot put the converter
  // into another one. The converter then runs without the job: losing the run over the
  // safeguard would be worse than running without it.
  if (job && !::AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
    error.code = ::GetLastError();
    // A process that never ran one instruction of its own is ended here and now.
    ::TerminateProcess(process.get(), kTerminatedExitCode);
    return nullptr;
  }
  // The primary thread's handle was wanted for the resume alone; the process's handle is
  // what the helper waits on, ends and asks for the exit code.
  thread.reset();
  return std::make_unique<Win32Process>(std::move(process), std::move(job));
}

uint32_t OwnProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

}  // namespace platform
