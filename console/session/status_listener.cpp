#include <chrono>
#include <vector>

#include "converter_session.h"
#include "platform/status_pipe.h"
#include "protocol.h"

namespace {

constexpr uint32_t kSliceMilliseconds = 250;
// How long the listener goes on taking messages that are already waiting once it is told to stop.
constexpr uint32_t kDrainMilliseconds = 2000;
// The most messages shown in one batch. The process worker's own lines wait while a batch goes
// out, so a converter that never stops writing does not keep them waiting for long.
constexpr unsigned kBatchMessages = 64;

void Dispatch(CConsoleWriter* console, const uint8_t* bytes, size_t count) {
  const protocol::StatusReport report =
      protocol::ParseStatusMessage(protocol::MessageText(bytes, count));
  if (!report.operation.empty()) console->WriteLine(report.operation);
  // The converter's error texts are its own reports and look like any other line; only the
  // helper's own failures carry the "-- " mark.
  if (!report.error.empty()) console->WriteLine(report.error);
  if (report.hasProgress) console->WriteProgress(report.progress);
}

}  // namespace

unsigned StatusListenerThread(void* argument) {
  auto* session = static_cast<CConverterSession*>(argument);
  CConsoleWriter* console = session->m_pConsole;
  auto stopped = [session] { return session->m_bListenerStop.load() != 0; };

  // Creating an instance and starting the connection. A client that opened an instance and
  // closed it again makes the start fail; a fresh instance then waits for the next one.
  // Only the converter, or a process of its own that it lets write its status, may speak here:
  // the pipe's name stands on the converter's command line for anyone to read.
  platform::PeerCheck converterOnly;
  if (session->m_converterPeers.Expected()) {
    converterOnly = [session](uint32_t processId) {
      return session->m_converterPeers.Includes(processId, session->m_bListenerStop);
    };
  }
  std::unique_ptr<platform::StatusPipeServer> pipe;
  for (;;) {
    platform::SystemError ignored;
    pipe = platform::CreateStatusPipe(session->m_strStatusPipe, protocol::kLargestMessageBytes,
                                      session->m_pListenerWake, converterOnly, ignored);
    if (!pipe) return 0;
    if (pipe->StartConnect() != platform::ConnectStart::Failed) break;
    pipe.reset();
    if (stopped()) return 0;
  }

  // Waiting for the converter, looking at the stop flag around every slice. A converter that
  // connected, wrote its last lines and ended before the listener looked is still waiting on
  // the pipe when the stop comes, and what it wrote is taken like any other last lines.
  for (;;) {
    if (stopped()) {
      if (pipe->WaitForClient(0)) break;
      return 0;
    }
    if (pipe->WaitForClient(kSliceMilliseconds)) break;
  }

  // The buffer outlives every read started on it: the pipe, declared after it, is closed first.
  std::vector<uint8_t> buffer(protocol::kStatusReadBytes);
  std::unique_ptr<platform::StatusPipeServer> connection = std::move(pipe);

  // A message longer than one read arrives in pieces; they are gathered here and shown as one
  // message, or dropped whole when there are too many of them.
  std::vector<uint8_t> longMessage;
  bool longMessageDropped = false;

  // Once told to stop, the listener still takes what the converter has already written and the
  // pipe holds, so that the last lines of a converter that has just exited are not lost; but it
  // waits for nothing more, and gives up after a while if a converter that is still running
  // (the worker failed to reach it) keeps writing.
  bool draining = false;
  std::chrono::steady_clock::time_point drainEnd;
  auto drainOver = [&] {
    if (!stopped()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!draining) {
      draining = true;
      drainEnd = now + std::chrono::milliseconds(kDrainMilliseconds);
    }
    return now >= drainEnd;
  };

  // Shows one whole message, or gathers one piece of a longer one.
  auto take = [&](const platform::ReadPiece& piece) {
    if (piece.moreData || !longMessage.empty() || longMessageDropped) {
      if (!longMessageDropped &&
          longMessage.size() + piece.count <= protocol::kLargestMessageBytes) {
        longMessage.insert(longMessage.end(), buffer.begin(), buffer.begin() + piece.count);
      } else {
        longMessageDropped = true;
        longMessage.clear();
        longMessage.shrink_to_fit();
      }
      if (!piece.moreData) {
        if (!longMessageDropped) Dispatch(console, longMessage.data(), longMessage.size());
        longMessage.clear();
        longMessageDropped = false;
      }
    } else {
      Dispatch(console, buffer.data(), piece.count);
    }
  };

  // A read started at the end of a batch that found nothing waiting is still outstanding.
  bool outstanding = false;
  for (;;) {
    platform::ReadPiece piece;
    if (!outstanding) {
      const platform::ReadStart start =
          connection->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
      if (start == platform::ReadStart::Failed) return 0;
      outstanding = start == platform::ReadStart::Pending;
    }
    if (outstanding) {
      platform::ReadWait wait = platform::ReadWait::Timeout;
      while (wait == platform::ReadWait::Timeout) {
        if (stopped()) {
          // Only a read that has completed already still counts.
          wait = connection->WaitForRead(0, piece);
          if (wait != platform::ReadWait::Data) return 0;
          break;
        }
        wait = connection->WaitForRead(kSliceMilliseconds, piece);
      }
      if (wait == platform::ReadWait::Failed) return 0;
      outstanding = false;
    }

    // This message and those already waiting behind it are shown together; the first read
    // that would have to wait ends the batch, so a message that comes alone is shown at once.
    {
      CConsoleWriter::Batch batch(*console);
      take(piece);
      for (unsigned taken = 1; taken < kBatchMessages; ++taken) {
        if (drainOver()) return 0;
        const platform::ReadStart start =
            connection->StartRead(buffer.data(), protocol::kStatusReadBytes, piece);
        if (start == platform::ReadStart::Failed) return 0;
        if (start == platform::ReadStart::Pending) {
          outstanding = true;
          break;
        }
        take(piece);
      }
    }

    if (drainOver()) return 0;
  }
}
