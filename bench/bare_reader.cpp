// The bare reader: the helper's pipe work without its console.
//
//   bench_bare_reader /Session:"Session Name"
//
// It starts the converter for the session as the helper does, with the same settings, command
// line, pipe names and platform calls; it opens the command pipe as the helper does (the
// converter waits for that before it starts work), reads every status message in the same
// 250 ms slices, and throws each one away unread. It ends with the converter's exit code and
// says on standard error how many messages it took.
//
// The benchmarks set the helper against it, so that a ratio shows what the helper's message
// handling and console output cost on top of the pipes themselves, on either build.

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app.h"
#include "platform/command_pipe.h"
#include "platform/pipe_namespace.h"
#include "platform/process.h"
#include "platform/status_pipe.h"
#include "platform/thread.h"
#include "session/converter_session.h"
#include "session/protocol.h"

namespace {

// The helper's own slices: the listener's wait for data and the worker's wait for the
// process, and the worker's retry of the command pipe.
constexpr uint32_t kSliceMilliseconds = 250;
constexpr uint32_t kConnectRetryMilliseconds = 50;

struct Reader {
  WString statusPipe;
  platform::Wake* wake = nullptr;  // raised with stop, as the helper's run does
  std::atomic<int32_t> stop{0};
  uint64_t messages = 0;  // whole messages taken; read after the thread has been joined
};

// The status listener's loop with the dispatch left out.
unsigned Drain(void* argument) {
  auto* reader = static_cast<Reader*>(argument);
  auto stopped = [reader] { return reader->stop.load() != 0; };

  std::unique_ptr<platform::StatusPipeServer> pipe;
  for (;;) {
    pipe = platform::CreateStatusPipe(reader->statusPipe, protocol::kLargestMessageBytes,
                                      reader->wake);
    if (!pipe || stopped()) return 0;
    if (pipe->StartConnect() != platform::ConnectStart::Failed) break;
    pipe.reset();
  }
  for (;;) {
    if (stopped()) return 0;
    const bool connected = pipe->WaitForClient(kSliceMilliseconds);
    if (stopped()) return 0;
    if (connected) break;
  }

  // Declared before the connection, so that it outlives every read started on it.
  std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
  std::unique_ptr<platform::StatusPipeServer> connection = std::move(pipe);
  for (;;) {
    platform::ReadPiece piece;
    const platform::ReadStart start =
        connection->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
    if (start == platform::ReadStart::Failed) return 0;
    if (start == platform::ReadStart::Pending) {
      platform::ReadWait wait = platform::ReadWait::Timeout;
      while (wait == platform::ReadWait::Timeout) {
        if (stopped()) return 0;
        wait = connection->WaitForRead(kSliceMilliseconds, piece);
      }
      if (wait == platform::ReadWait::Failed) return 0;
    }
    if (!piece.moreData) ++reader->messages;
    if (stopped()) return 0;
  }
}

// Starts the converter, opens its command pipe and waits for it to end. -1 when it cannot be
// started or reached, as the helper would end.
int32_t Supervise(const WString& commandLine, const WString& homeDir, const WString& commandPipe) {
  platform::SystemError failure;
  std::unique_ptr<platform::ConverterProcess> process =
      platform::StartProcess(commandLine, homeDir, failure);
  if (!process) {
    std::fprintf(stderr, "bench_bare_reader: cannot start the converter: %s\n",
                 text::ToUtf8(platform::SystemText(failure)).c_str());
    return -1;
  }
  std::unique_ptr<platform::CommandPipeClient> pipe;
  // The same check as the helper's, so that the two are measured alike.
  const platform::PeerCheck converterOnly = [&process](uint32_t processId) {
    return process->IsOwnProcess(processId);
  };
  for (;;) {
    const platform::PipeOpen open = platform::OpenCommandPipe(commandPipe, converterOnly, pipe);
    if (open == platform::PipeOpen::Opened) break;
    if (open == platform::PipeOpen::Failed || open == platform::PipeOpen::Busy ||
        process->Wait(kConnectRetryMilliseconds, nullptr) == platform::ProcessWait::Ended) {
      std::fprintf(stderr, "bench_bare_reader: cannot reach the converter\n");
      process->WaitForever();
      return -1;
    }
  }
  pipe->SetMessageReadMode();
  while (process->Wait(kSliceMilliseconds, nullptr) == platform::ProcessWait::Timeout) {
  }
  int32_t code = -1;
  if (!process->ExitCode(code, failure)) {
    std::fprintf(stderr, "bench_bare_reader: cannot read the converter's exit code: %s\n",
                 text::ToUtf8(platform::SystemText(failure)).c_str());
    return -1;
  }
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  // The bench names its sessions in ASCII, which both builds' C runtimes hand over unchanged.
  const WString sessionName = argc == 2 ? GetSessionName(text::FromUtf8(argv[1])) : WString();
  if (sessionName.empty()) {
    std::fprintf(stderr, "usage: bench_bare_reader /Session:\"Session Name\"\n");
    return -1;
  }

  platform::PipeNamespace pipes(protocol::kLongestPipeNameBytes);
  const WString pipeId = CConverterSession::CreatePipeId();
  const WString commandPipe = protocol::CommandPipePath(pipes.Prefix(), pipeId);
  Reader reader;
  reader.statusPipe = protocol::StatusPipePath(pipes.Prefix(), pipeId);
  pipes.RemoveAtEnd(commandPipe);
  pipes.RemoveAtEnd(reader.statusPipe);
  const WString homeDir = CConverterSession::GetHomeDir(kProductTitle);
  const WString commandLine = CConverterSession::BuildCommandLine(
      homeDir, kConverterBaseName, sessionName, commandPipe, reader.statusPipe);

  const std::unique_ptr<platform::Wake> wake = platform::CreateWake();
  reader.wake = wake.get();
  std::unique_ptr<platform::Thread> listener = platform::StartThread(Drain, &reader);
  if (!listener) return -1;
  const int32_t code = Supervise(commandLine, homeDir, commandPipe);
  reader.stop.store(1);
  if (wake) wake->Raise();
  listener->Join();
  std::fprintf(stderr, "bench_bare_reader: %s messages\n", std::to_string(reader.messages).c_str());
  return code;
}
