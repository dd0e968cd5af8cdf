#include "platform/command_pipe.h"

#include <windows.h>

#include "unique_handle.h"
#include "wide.h"

namespace platform {

namespace {

class Win32CommandPipe final : public CommandPipeClient {
 public:
  explicit Win32CommandPipe(HANDLE pipe) : m_pipe(pipe) {}

  bool SetMessageReadMode() override {
    DWORD mode = PIPE_READMODE_MESSAGE;
    return ::SetNamedPipeHandleState(m_pipe.get(), &mode, /* lpMaxCollectionCount */ nullptr,
                                     /* lpCollectDataTimeout */ nullptr) != 0;
  }

  bool WriteMessage(const uint8_t* bytes, uint32_t count, uint32_t timeoutMilliseconds) override {
    // The handle is opened for overlapped use so that a converter that never reads cannot hold
    // the helper past its grace period.
    UniqueHandle event(
        ::CreateEventW(nullptr, /* bManualReset */ TRUE, /* bInitialState */ FALSE, nullptr));
    if (!event) return false;
    OVERLAPPED overlapped;
    ::ZeroMemory(&overlapped, sizeof overlapped);
    overlapped.hEvent = event.get();
    DWORD written = 0;
    if (::WriteFile(m_pipe.get(), bytes, count, /* lpNumberOfBytesWritten */ nullptr,
                    &overlapped)) {
      return ::GetOverlappedResult(m_pipe.get(), &overlapped, &written, FALSE) && written == count;
    }
    if (::GetLastError() != ERROR_IO_PENDING) return false;
    if (::WaitForSingleObject(event.get(), timeoutMilliseconds) != WAIT_OBJECT_0) {
      ::CancelIoEx(m_pipe.get(), &overlapped);
    }
    // Wait for the end of the operation, cancelled or not, before its record goes away.
    const BOOL ok = ::GetOverlappedResult(m_pipe.get(), &overlapped, &written, /* bWait */ TRUE);
    return ok && written == count;
  }

 private:
  UniqueFile m_pipe;
};

}  // namespace

PipeOpen OpenCommandPipe(const WString& path, const PeerCheck& check,
                         std::unique_ptr<CommandPipeClient>& pipe) {
  // Identification level only: whoever serves a pipe of this name cannot act with our rights.
  HANDLE handle = ::CreateFileW(Wide(path),
                                /* dwDesiredAccess */ GENERIC_READ | GENERIC_WRITE,
                                /* dwShareMode */ 0,
                                /* lpSecurityAttributes */ nullptr,
                                /* dwCreationDisposition */ OPEN_EXISTING,
                                /* dwFlagsAndAttributes */ FILE_FLAG_OVERLAPPED |
                                    SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                /* hTemplateFile */ nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    switch (::GetLastError()) {
      case ERROR_FILE_NOT_FOUND: return PipeOpen::NotFound;
      case ERROR_PIPE_BUSY: return PipeOpen::Busy;
      default: return PipeOpen::Failed;
    }
  }
  UniqueFile opened(handle);
  // The name is on the converter's command line for anyone to read, and anyone may make a pipe
  // of that name first. Only one that a process of the converter's serves is its pipe; any
  // other is let go, and the real one may still come.
  if (check) {
    ULONG server = 0;
    if (!::GetNamedPipeServerProcessId(opened.get(), &server) || !check(server)) {
      return PipeOpen::Stranger;
    }
  }
  pipe = std::make_unique<Win32CommandPipe>(opened.release());
  return PipeOpen::Opened;
}

}  // namespace platform
