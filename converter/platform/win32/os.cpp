// The Windows backend: named pipes, wide-character file calls, and a console control handler
// that lets every event pass.

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/os.h"
#include "utf.h"

namespace converter {
namespace os {

namespace {

// Owns one kernel handle.
class UniqueHandle {
 public:
  explicit UniqueHandle(HANDLE handle = INVALID_HANDLE_VALUE) : m_handle(handle) {}
  ~UniqueHandle() { Reset(); }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  HANDLE Get() const { return m_handle; }
  bool Valid() const { return m_handle != INVALID_HANDLE_VALUE && m_handle != nullptr; }
  void Reset(HANDLE handle = INVALID_HANDLE_VALUE) {
    if (Valid()) ::CloseHandle(m_handle);
    m_handle = handle;
  }
  HANDLE Release() {
    HANDLE handle = m_handle;
    m_handle = INVALID_HANDLE_VALUE;
    return handle;
  }

 private:
  HANDLE m_handle;
};

std::wstring Wide(const std::string& utf8) {
  const std::u16string units = Utf8ToUtf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string Narrow(const wchar_t* text, size_t length) {
  return Utf16ToUtf8(std::u16string(text, text + length));
}

std::string Narrow(const std::wstring& text) { return Narrow(text.data(), text.size()); }

std::string ErrorText(DWORD error) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      /* lpSource */ nullptr, error, /* dwLanguageId */ 0, reinterpret_cast<wchar_t*>(&buffer),
      /* nSize */ 0, /* Arguments */ nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    text = Narrow(buffer, length);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
      text.pop_back();
    }
  }
  if (buffer != nullptr) ::LocalFree(buffer);
  return text + " (error " + std::to_string(error) + ")";
}

bool WriteAll(HANDLE handle, const char* data, size_t count) {
  while (count > 0) {
    DWORD written = 0;
    const DWORD chunk = count > 0x10000000 ? 0x10000000 : static_cast<DWORD>(count);
    if (!::WriteFile(handle, data, chunk, &written, /* lpOverlapped */ nullptr) || written == 0) {
      return false;
    }
    data += written;
    count -= written;
  }
  return true;
}

class PipeStatusClient final : public StatusClient {
 public:
  explicit PipeStatusClient(HANDLE handle) : m_handle(handle) {}

  StatusWrite Write(const uint8_t* bytes, size_t count, std::string& failure) override {
    // The server made a message-type pipe, so one write is one message whatever its size; it
    // waits while the helper has not yet read what came before.
    DWORD written = 0;
    if (count > MAXDWORD) {
      failure = "one write takes at most " + std::to_string(MAXDWORD) + " bytes";
      return StatusWrite::TooLarge;
    }
    if (!::WriteFile(m_handle.Get(), bytes, static_cast<DWORD>(count), &written,
                     /* lpOverlapped */ nullptr)) {
      return StatusWrite::Failed;
    }
    return StatusWrite::Written;
  }

 private:
  UniqueHandle m_handle;
};

class PipeCommandServer final : public CommandServer {
 public:
  PipeCommandServer(HANDLE handle, bool byteType) : m_handle(handle), m_byteType(byteType) {}

  bool Accept() override {
    if (::ConnectNamedPipe(m_handle.Get(), /* lpOverlapped */ nullptr)) return true;
    // The client came between the pipe's creation and this call.
    return ::GetLastError() == ERROR_PIPE_CONNECTED;
  }

  CommandRead Read(std::vector<uint8_t>& message) override {
    message.clear();
    uint8_t buffer[4096];
    for (;;) {
      DWORD got = 0;
      const BOOL ok = ::ReadFile(m_handle.Get(), buffer, sizeof buffer, &got,
                                 /* lpOverlapped */ nullptr);
      const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
      if (ok || error == ERROR_MORE_DATA) message.insert(message.end(), buffer, buffer + got);
      if (ok) return CommandRead::Message;
      // A message longer than the buffer comes in pieces; the last one completes the read.
      if (error == ERROR_MORE_DATA && !m_byteType) continue;
      return CommandRead::Gone;
    }
  }

  void Disconnect() override { ::DisconnectNamedPipe(m_handle.Get()); }

  // A pipe's name goes with its last handle, when the process ends.
  void RemoveName() override {}

 private:
  UniqueHandle m_handle;
  bool m_byteType;
};

class FileAppender final : public AppendFile {
 public:
  explicit FileAppender(HANDLE handle) : m_handle(handle) {}
  void Append(const std::string& bytes) override {
    WriteAll(m_handle.Get(), bytes.data(), bytes.size());
  }

 private:
  UniqueHandle m_handle;
};

BOOL WINAPI PassControlEvent(DWORD /*event*/) {
  // Handled, so the default handler that would end the process never runs.
  return TRUE;
}

}  // namespace

const char kPathSeparator = '\\';

std::string OwnDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        ::GetModuleFileNameW(/* hModule */ nullptr, &path[0], static_cast<DWORD>(path.size()));
    if (length == 0) return std::string();
    if (length < path.size()) {
      path.resize(length);
      break;
    }
    path.resize(path.size() * 2);
  }
  const size_t separator = path.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return std::string();
  return Narrow(path.substr(0, separator + 1));
}

std::string CurrentDirectory() {
  const DWORD needed = ::GetCurrentDirectoryW(0, nullptr);
  if (needed == 0) return std::string();
  std::wstring path(needed, L'\0');
  const DWORD length = ::GetCurrentDirectoryW(needed, &path[0]);
  path.resize(length < needed ? length : 0);
  return Narrow(path);
}

int64_t WallClockNanoseconds() {
  // The precise clock arrived with Windows 8; on Windows 7 the plain one, which moves in
  // steps of the timer tick, is all there is. Wine has the precise one and reads the same
  // clock as its host's other programs.
  using GetTimeFunction = void(WINAPI*)(LPFILETIME);
  static const GetTimeFunction getTime = [] {
    const FARPROC found =
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetSystemTimePreciseAsFileTime");
    // Through the one function type that converts to any other without a warning.
    return found != nullptr ? reinterpret_cast<GetTimeFunction>(reinterpret_cast<void (*)()>(found))
                            : &::GetSystemTimeAsFileTime;
  }();
  FILETIME now;
  getTime(&now);
  // 100-nanosecond steps since 1601-01-01 UTC; the Unix epoch is 11644473600 seconds later.
  const int64_t ticks =
      static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
  return (ticks - 116444736000000000LL) * 100;
}

bool GetEnvironment(const char* name, std::string& value) {
  const std::wstring wideName = Wide(name);
  const DWORD needed = ::GetEnvironmentVariableW(wideName.c_str(), nullptr, 0);
  if (needed == 0) {
    // Set to the empty text, or not set at all.
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
    value.clear();
    return true;
  }
  std::wstring wide(needed, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wideName.c_str(), &wide[0], needed);
  wide.resize(length < needed ? length : 0);
  value = Narrow(wide);
  return true;
}

bool ReadWholeFile(const std::string& path, std::string& bytes) {
  UniqueHandle file(::CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                  /* lpSecurityAttributes */ nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, /* hTemplateFile */ nullptr));
  if (!file.Valid()) return false;
  bytes.clear();
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(file.Get(), buffer, sizeof buffer, &got, /* lpOverlapped */ nullptr)) {
      return false;
    }
    if (got == 0) return true;
    bytes.append(buffer, got);
  }
}

bool ReplaceFileContents(const std::string& path, const std::string& contents) {
  const std::wstring target = Wide(path);
  const std::wstring temporary = target + L".tmp" + std::to_wstring(::GetCurrentProcessId());
  {
    UniqueHandle file(::CreateFileW(temporary.c_str(), GENERIC_WRITE, /* dwShareMode */ 0,
                                    /* lpSecurityAttributes */ nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, /* hTemplateFile */ nullptr));
    if (!file.Valid()) return false;
    if (!WriteAll(file.Get(), contents.data(), contents.size())) {
      file.Reset();
      ::DeleteFileW(temporary.c_str());
      return false;
    }
  }
  if (!::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<AppendFile> OpenAppendFile(const std::string& path) {
  // FILE_APPEND_DATA alone makes every write land at the end, even with other writers.
  HANDLE file = ::CreateFileW(
      Wide(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      /* lpSecurityAttributes */ nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
      /* hTemplateFile */ nullptr);
  if (file == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<FileAppender>(file);
}

namespace {

void WriteLineTo(DWORD which, const std::string& line) {
  HANDLE handle = ::GetStdHandle(which);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (::GetConsoleMode(handle, &mode)) {
    const std::wstring wide = Wide(line + "\r\n");
    DWORD written = 0;
    ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written,
                    /* lpReserved */ nullptr);
  } else {
    const std::string whole = line + "\r\n";
    WriteAll(handle, whole.data(), whole.size());
  }
}

}  // namespace

void WriteErrorLine(const std::string& line) { WriteLineTo(STD_ERROR_HANDLE, line); }

void WriteOutputLine(const std::string& line) { WriteLineTo(STD_OUTPUT_HANDLE, line); }

int64_t ReadStandardInput(std::string& failure) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return 0;
  int64_t total = 0;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(input, buffer, sizeof buffer, &got, /* lpOverlapped */ nullptr)) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_BROKEN_PIPE) return total;
      failure = "error " + std::to_string(error);
      return -1;
    }
    if (got == 0) return total;
    total += got;
  }
}

uint64_t ProcessId() { return ::GetCurrentProcessId(); }

void IgnoreConsoleControl() { ::SetConsoleCtrlHandler(PassControlEvent, /* Add */ TRUE); }

bool StartCopy(const std::vector<std::string>& arguments, CopyEnd end, std::string& failure) {
  std::vector<wchar_t> self(32768, L'\0');
  const DWORD length = ::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  if (length == 0 || length >= self.size()) {
    failure = ErrorText(::GetLastError());
    return false;
  }
  // Each argument in quotes; none that the copy is given holds a quote of its own. The copy
  // has no console, as a viewer or a service has none: a Ctrl+C for the converter's console
  // does not reach it.
  std::wstring line = L"\"" + std::wstring(self.data(), length) + L"\"";
  for (const std::string& argument : arguments) line += L" \"" + Wide(argument) + L"\"";
  std::vector<wchar_t> buffer(line.begin(), line.end());
  buffer.push_back(L'\0');
  STARTUPINFOW startup;
  ::ZeroMemory(&startup, sizeof startup);
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info;
  ::ZeroMemory(&info, sizeof info);
  if (!::CreateProcessW(/* lpApplicationName */ nullptr, buffer.data(),
                        /* lpProcessAttributes */ nullptr, /* lpThreadAttributes */ nullptr,
                        /* bInheritHandles */ FALSE, /* dwCreationFlags */ DETACHED_PROCESS,
                        /* lpEnvironment */ nullptr, /* lpCurrentDirectory */ nullptr, &startup,
                        &info)) {
    failure = ErrorText(::GetLastError());
    return false;
  }
  // One that runs on is never waited for. The handles are closed either way, so that nothing
  // keeps an ended copy's process object.
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (end == CopyEnd::Waited) ::WaitForSingleObject(process.Get(), INFINITE);
  return true;
}

void ExitNow(int32_t code) {
  // TerminateProcess rather than ExitProcess: the other threads may stand anywhere, even inside
  // the C runtime's locks, which the runtime's own shutdown would then wait for forever.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  ::ExitProcess(static_cast<UINT>(code));
}

void Crash() {
  // The exit code that an access violation leaves, without the system's crash dialog or
  // debugger that a real one might bring up.
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
  ::ExitProcess(static_cast<UINT>(EXCEPTION_ACCESS_VIOLATION));
}

StatusConnect ConnectStatus(const std::string& path, std::unique_ptr<StatusClient>& client,
                            std::string& failure) {
  HANDLE pipe = ::CreateFileW(Wide(path).c_str(), GENERIC_WRITE, /* dwShareMode */ 0,
                              /* lpSecurityAttributes */ nullptr, OPEN_EXISTING,
                              /* dwFlagsAndAttributes */ 0, /* hTemplateFile */ nullptr);
  if (pipe != INVALID_HANDLE_VALUE) {
    client = std::make_unique<PipeStatusClient>(pipe);
    return StatusConnect::Connected;
  }
  const DWORD error = ::GetLastError();
  failure = ErrorText(error);
  if (error == ERROR_FILE_NOT_FOUND) return StatusConnect::Absent;
  if (error == ERROR_PIPE_BUSY) return StatusConnect::Busy;
  return StatusConnect::Failed;
}

void WaitForStatusInstance(const std::string& path, uint32_t milliseconds) {
  // It returns at once when the pipe has gone away again; the caller's next try finds that.
  ::WaitNamedPipeW(Wide(path).c_str(), milliseconds == 0 ? 1 : milliseconds);
}

std::unique_ptr<CommandServer> CreateCommandServer(const std::string& path, bool byteType,
                                                   std::string& failure) {
  const DWORD type = byteType ? (PIPE_TYPE_BYTE | PIPE_READMODE_BYTE)
                              : (PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE);
  HANDLE pipe = ::CreateNamedPipeW(Wide(path).c_str(), PIPE_ACCESS_DUPLEX, type | PIPE_WAIT,
                                   /* nMaxInstances */ 1, /* nOutBufferSize */ 4096,
                                   /* nInBufferSize */ 4096, /* nDefaultTimeOut */ 0,
                                   /* lpSecurityAttributes */ nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    failure = ErrorText(::GetLastError());
    return nullptr;
  }
  return std::make_unique<PipeCommandServer>(pipe, byteType);
}

}  // namespace os
}  // namespace converter
