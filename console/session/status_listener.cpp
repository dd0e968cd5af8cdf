#include "status_listener.h"

#include <chrono>
#include <memory>
#include <vector>

#include "converter_session.h"
#include "platform/status_pipe.h"
#include "protocol.h"

namespace {

constexpr uint32_t kSliceMilliseconds = 250;
// How long the listener goes on taking messages that are already waiting once it is told to stop.
constexpr uint32_t kDrainMilliseconds = 2000;
// The most messages taken in one go before the listener looks whether their frame is due, so
// that a converter that never stops writing still sees its messages drawn at the frame's pace.
constexpr unsigned kBatchMessages = 64;

void Dispatch(CConsoleWriter& console, const uint8_t* bytes, size_t count) {
  const protocol::StatusReport report =
      protocol::ParseStatusMessage(protocol::MessageText(bytes, count));
  if (!report.operation.empty()) console.WriteLine(report.operation);
  // The converter's error texts are its own reports and look like any other line; only the
  // helper's own failures carry the "-- " mark.
  if (!report.error.empty()) console.WriteLine(report.error, LineKind::ConverterError);
  if (report.hasProgress) console.WriteProgress(report.progress);
}

// The listener's run: wait for the converter to connect, then read its messages as fast as it
// writes them and show them in frames (CConsoleWriter::Frame) until it goes or the listener is
// told to stop. Whatever way the run ends, what was read is drawn before the listener goes.
class StatusListener {
 public:
  explicit StatusListener(CConverterSession& session)
      : m_session(session), m_console(*session.m_pConsole) {}

  void Run() {
    if (AwaitClient()) {
      while (ReadBatch()) {
      }
    }
    m_console.DrawWaiting();
  }

 private:
  bool Stopped() const { return m_session.m_bListenerStop.load() != 0; }

  // Makes an instance of the status pipe and waits for the converter on it, looking at the stop
  // flag around every slice; false when there will be no client to serve. A client that opened
  // an instance and closed it again makes the start fail; a fresh instance then waits for the
  // next one. A converter that connected, wrote its last lines and ended before the listener
  // looked is still waiting on the pipe when the stop comes, and what it wrote is taken like any
  // other last lines.
  bool AwaitClient() {
    // Only the converter, or a process of its own that it lets write its status, may speak
    // here: the pipe's name stands on the converter's command line for anyone to read.
    platform::PeerCheck converterOnly;
    if (m_session.m_converterPeers.Expected()) {
      converterOnly = [this](uint32_t processId) {
        return m_session.m_converterPeers.Includes(processId, m_session.m_bListenerStop);
      };
    }
    for (;;) {
      platform::SystemError ignored;
      m_pipe = platform::CreateStatusPipe(m_session.m_strStatusPipe, protocol::kLargestMessageBytes,
                                          m_session.m_pListenerWake, converterOnly, ignored);
      if (!m_pipe) return false;
      if (m_pipe->StartConnect() != platform::ConnectStart::Failed) break;
      m_pipe.reset();
      if (Stopped()) return false;
    }
    for (;;) {
      if (Stopped()) return m_pipe->WaitForClient(0);
      if (m_pipe->WaitForClient(kSliceMilliseconds)) return true;
    }
  }

  // Waits for the next message, then takes it together with those already waiting behind it;
  // false once the converter has gone or the listener is done. The first read that would have
  // to wait ends the batch; the frame then draws what was taken at once after a quiet spell,
  // or leaves it for the frame that is due.
  bool ReadBatch() {
    platform::ReadPiece piece;
    if (!AwaitMessage(piece)) return false;
    {
      CConsoleWriter::Frame frame(m_console);
      Take(piece);
      for (unsigned taken = 1; taken < kBatchMessages; ++taken) {
        if (DrainOver()) return false;
        const platform::ReadStart start = StartRead(piece);
        if (start == platform::ReadStart::Failed) return false;
        if (start == platform::ReadStart::Pending) {
          m_outstanding = true;
          break;
        }
        Take(piece);
      }
    }
    // A console that is being closed ends the process as soon as the stop has settled: nothing
    // may wait for its frame then.
    if (m_session.m_bCloseRequested.load() != 0) m_console.DrawWaiting();
    return !DrainOver();
  }

  // The next piece: from a read started now, or from the one a batch left outstanding. Once told
  // to stop, only a read that has completed already still counts. While it waits, what was
  // taken is drawn when its frame is due.
  bool AwaitMessage(platform::ReadPiece& piece) {
    if (!m_outstanding) {
      const platform::ReadStart start = StartRead(piece);
      if (start == platform::ReadStart::Failed) return false;
      if (start == platform::ReadStart::Data) return true;
    }
    m_outstanding = false;
    for (;;) {
      const bool stopped = Stopped();
      uint32_t slice = stopped ? 0 : kSliceMilliseconds;
      const uint32_t untilFrame = m_console.DrawDue();
      if (untilFrame < slice) slice = untilFrame;
      switch (m_pipe->WaitForRead(slice, piece)) {
        case platform::ReadWait::Data: return true;
        case platform::ReadWait::Failed: return false;
        case platform::ReadWait::Timeout:
          if (stopped) return false;
          break;
      }
    }
  }

  platform::ReadStart StartRead(platform::ReadPiece& piece) {
    return m_pipe->StartRead(m_buffer.data(), protocol::kStatusReadBytes, piece);
  }

  // Shows one whole message, or gathers one piece of a longer one: a message longer than one
  // read arrives in pieces, which are shown as one message, or dropped whole when there are too
  // many of them.
  void Take(const platform::ReadPiece& piece) {
    // Every piece counts as a sign of life for the silence limit, whatever becomes of it.
    m_session.m_nLastStatusMilliseconds.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch())
            .count());
    // One that the pipe has dropped already has nothing to show.
    if (piece.dropped) return;
    if (!piece.moreData && m_longMessage.empty() && !m_longMessageDropped) {
      Dispatch(m_console, m_buffer.data(), piece.count);
      return;
    }
    if (!m_longMessageDropped &&
        m_longMessage.size() + piece.count <= protocol::kLargestMessageBytes) {
      m_longMessage.insert(m_longMessage.end(), m_buffer.begin(), m_buffer.begin() + piece.count);
    } else {
      m_longMessageDropped = true;
      m_longMessage.clear();
      m_longMessage.shrink_to_fit();
    }
    if (!piece.moreData) {
      if (!m_longMessageDropped) Dispatch(m_console, m_longMessage.data(), m_longMessage.size());
      m_longMessage.clear();
      m_longMessageDropped = false;
    }
  }

  // Once told to stop, the listener still takes what the converter has already written and the
  // pipe holds, so that the last lines of a converter that has just exited are not lost; but it
  // waits for nothing more, and gives up after a while if a converter that is still running
  // (the worker failed to reach it) keeps writing.
  bool DrainOver() {
    if (!Stopped()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (!m_draining) {
      m_draining = true;
      m_drainEnd = now + std::chrono::milliseconds(kDrainMilliseconds);
    }
    return now >= m_drainEnd;
  }

  CConverterSession& m_session;
  CConsoleWriter& m_console;
  // The buffer outlives every read started on it: the pipe, declared after it, is closed first.
  std::vector<uint8_t> m_buffer = std::vector<uint8_t>(protocol::kStatusReadBytes);
  std::unique_ptr<platform::StatusPipeServer> m_pipe;
  // A read started at the end of a batch that found nothing waiting is still outstanding.
  bool m_outstanding = false;
  std::vector<uint8_t> m_longMessage;
  bool m_longMessageDropped = false;
  bool m_draining = false;
  std::chrono::steady_clock::time_point m_drainEnd;
};

}  // namespace

unsigned StatusListenerThread(void* session) {
  StatusListener(*static_cast<CConverterSession*>(session)).Run();
  return 0;
}
