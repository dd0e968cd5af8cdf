#include "platform/status_pipe.h"

#include <windows.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "pipe_security.h"
#include "unique_handle.h"
#include "wake_event.h"
#include "wide.h"

namespace platform {

namespace {

constexpr DWORD kBufferBytes = 4096;

class Win32StatusPipe final : public StatusPipeServer {
 public:
  Win32StatusPipe(HANDLE pipe, UniqueHandle event, const Wake* wake, PeerCheck check)
      : m_event(std::move(event)),
        m_pipe(pipe),
        m_wake(WakeEvent(wake)),
        m_check(std::move(check)) {
    ::ZeroMemory(&m_overlapped, sizeof m_overlapped);
  }

  ~Win32StatusPipe() override {
    // The buffer and the completion record must outlive the operation: cancel it and wait
    // until it has really ended before either goes away.
    if (m_pending) {
      ::CancelIoEx(m_pipe.get(), &m_overlapped);
      DWORD ignored = 0;
      ::GetOverlappedResult(m_pipe.get(), &m_overlapped, &ignored, /* bWait */ TRUE);
    }
  }

  ConnectStart StartConnect() override {
    for (;;) {
      const ConnectStart start = BeginConnect();
      if (start != ConnectStart::Connected || Accepted()) return start;
      if (!TurnAway()) return ConnectStart::Failed;
    }
  }

  bool WaitForClient(uint32_t milliseconds) override {
    if (m_broken) return true;
    if (!Wait(milliseconds)) return false;
    m_pending = false;
    // A stranger is turned away on this same instance, which goes on waiting: were it closed
    // and made again, another process could make the name in between.
    for (;;) {
      if (Accepted()) return true;
      const ConnectStart next = TurnAway() ? BeginConnect() : ConnectStart::Failed;
      if (next == ConnectStart::Pending) return false;
      if (next == ConnectStart::Failed) {
        // An instance that cannot wait on is handed over as it is: its first read fails, and
        // with it the listener, instead of going round without end.
        m_broken = true;
        return true;
      }
    }
  }

  ReadStart StartRead(uint8_t* buffer, uint32_t capacity, ReadPiece& piece) override {
    piece = ReadPiece{};
    const BOOL ok = ::ReadFile(m_pipe.get(), buffer, capacity, /* lpNumberOfBytesRead */ nullptr,
                               &m_overlapped);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (ok || error == ERROR_MORE_DATA) {
      return Completed(piece) ? ReadStart::Data : ReadStart::Failed;
    }
    if (error == ERROR_IO_PENDING) {
      m_pending = true;
      return ReadStart::Pending;
    }
    return ReadStart::Failed;
  }

  ReadWait WaitForRead(uint32_t milliseconds, ReadPiece& piece) override {
    if (!Wait(milliseconds)) return ReadWait::Timeout;
    m_pending = false;
    piece = ReadPiece{};
    return Completed(piece) ? ReadWait::Data : ReadWait::Failed;
  }

 private:
  ConnectStart BeginConnect() {
    ::ZeroMemory(&m_overlapped, sizeof m_overlapped);
    m_overlapped.hEvent = m_event.get();
    ::ResetEvent(m_event.get());
    const BOOL result = ::ConnectNamedPipe(m_pipe.get(), &m_overlapped);
    const DWORD error = ::GetLastError();
    // An overlapped connect never succeeds at once; a non-zero result is a failure.
    if (result) return ConnectStart::Failed;
    if (error == ERROR_PIPE_CONNECTED) {
      ::SetEvent(m_event.get());
      return ConnectStart::Connected;
    }
    if (error == ERROR_IO_PENDING) {
      m_pending = true;
      return ConnectStart::Pending;
    }
    return ConnectStart::Failed;
  }

  // Whether the client that has connected may speak: one of the converter's processes.
  bool Accepted() const {
    if (!m_check) return true;
    ULONG processId = 0;
    if (!::GetNamedPipeClientProcessId(m_pipe.get(), &processId)) return false;
    return m_check(processId);
  }

  // Ends the stranger's connection; the instance stays for the next client.
  bool TurnAway() { return ::DisconnectNamedPipe(m_pipe.get()) != 0; }

  // True when the operation's event is set. The wake ends the wait early, with false unless the
  // operation has completed as well: the operation's event comes first, and a wait for several
  // objects reports the first one that is set.
  bool Wait(uint32_t milliseconds) {
    if (!m_wake) return ::WaitForSingleObject(m_event.get(), milliseconds) == WAIT_OBJECT_0;
    const HANDLE events[2] = {m_event.get(), m_wake};
    return ::WaitForMultipleObjects(/* nCount */ 2, events, /* bWaitAll */ FALSE, milliseconds) ==
           WAIT_OBJECT_0;
  }

  // The outcome of the read that has just completed: its byte count, and whether the message
  // goes on beyond it.
  bool Completed(ReadPiece& piece) {
    DWORD count = 0;
    const BOOL ok = ::GetOverlappedResult(m_pipe.get(), &m_overlapped, &count, /* bWait */ FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
    if (!ok && error != ERROR_MORE_DATA) return false;
    // A read that succeeds with no bytes has taken a message of no bytes: the end of the
    // connection is a failure of its own (ERROR_BROKEN_PIPE).
    piece.count = count;
    piece.moreData = error == ERROR_MORE_DATA;
    return true;
  }

  // Declared before the pipe, so that the pipe is closed first and nothing waits on a closed
  // event.
  UniqueHandle m_event;
  UniqueFile m_pipe;
  HANDLE m_wake;  // not owned; null without a wake
  PeerCheck m_check;
  OVERLAPPED m_overlapped;
  bool m_pending = false;
  bool m_broken = false;  // the instance could not wait on after turning a stranger away
};

}  // namespace

// A pipe cannot tell a message's size before it is read, so the limit is left to the reader,
// which gathers the pieces and drops what grows too long.
std::unique_ptr<StatusPipeServer> CreateStatusPipe(const WString& path, size_t /*largestMessage*/,
                                                   Wake* wake, PeerCheck check,
                                                   SystemError& error) {
  // Without its event every wait of the instance would fail at once, and the listener would go
  // round without end.
  UniqueHandle event(::CreateEventW(/* lpEventAttributes */ nullptr, /* bManualReset */ TRUE,
                                    /* bInitialState */ FALSE, /* lpName */ nullptr));
  if (!event) {
    error.code = ::GetLastError();
    return nullptr;
  }
  // The user and the system may open it, nobody else: not another user, nor a process of
  // another logon session of the default access list.
  PipeSecurity security;
  if (!security.Make(error)) return nullptr;
  // The first instance only, so that the name is never served while another process holds it,
  // and never to another machine.
  HANDLE pipe = ::CreateNamedPipeW(
      Wide(path),
      /* dwOpenMode */ PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      /* dwPipeMode */ PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT |
          PIPE_REJECT_REMOTE_CLIENTS,
      /* nMaxInstances */ PIPE_UNLIMITED_INSTANCES,
      /* nOutBufferSize */ kBufferBytes,
      /* nInBufferSize */ kBufferBytes,
      /* nDefaultTimeOut */ 0, security.Attributes());
  if (pipe == INVALID_HANDLE_VALUE) {
    error.code = ::GetLastError();
    return nullptr;
  }
  return std::make_unique<Win32StatusPipe>(pipe, std::move(event), wake, std::move(check));
}

}  // namespace platform
