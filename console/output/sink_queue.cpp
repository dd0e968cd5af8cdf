#include "output/sink_queue.h"

#include <utility>

SinkQueue::SinkQueue(Sink& sink, std::function<Clock::time_point()> clock, bool ownThread,
                     std::chrono::milliseconds frameLength)
    : m_sink(sink), m_clock(std::move(clock)), m_frameLength(frameLength) {
  if (ownThread) m_thread = platform::StartThread(DrawingThread, this);
  m_callerDraws = !m_thread;
}

SinkQueue::~SinkQueue() { End(); }

unsigned SinkQueue::DrawingThread(void* queue) {
  static_cast<SinkQueue*>(queue)->DrawLoop();
  return 0;
}

bool SinkQueue::HasThread() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  return !m_callerDraws;
}

size_t SinkQueue::Bytes(const OutputOp& operation) {
  return sizeof(OutputOp) + operation.text.size() * sizeof(char16_t);
}

bool SinkQueue::CountsAsDrawing(const std::vector<OutputOp>& operations) {
  for (const OutputOp& operation : operations) {
    if (operation.what != OutputOp::What::BeginTitle &&
        operation.what != OutputOp::What::EndTitle &&
        operation.what != OutputOp::What::ConverterStarted &&
        operation.what != OutputOp::What::StopBegun) {
      return true;
    }
  }
  return false;
}

void SinkQueue::Drawn(const std::vector<OutputOp>& operations) {
  m_drawnCount += operations.size();
  // From the end of the drawing: however long a sink takes, the next frame gathers for a
  // frame's length.
  if (CountsAsDrawing(operations)) {
    m_hasDrawn = true;
    m_lastDrawn = m_clock();
  }
}

void SinkQueue::DrawLoop() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_waiting.empty()) {
      if (m_ending) return;
      m_drawNow = false;
      // The sink is this thread's alone, so it is asked here, and called outside the lock.
      const Clock::time_point due = m_sink.DueAt();
      if (due != Clock::time_point::max() && m_clock() >= due) {
        lock.unlock();
        m_sink.Due();
        lock.lock();
        continue;
      }
      m_idle = true;
      if (due == Clock::time_point::max()) {
        m_changed.wait(lock);
      } else {
        m_changed.wait_for(lock, due - m_clock());
      }
      m_idle = false;
      continue;
    }
    // A frame is due once it is complete, after a quiet spell; at once when something outside a
    // frame asks, when a frame waits for room, and at the end.
    if (!m_drawNow && !m_ending && m_waitingForRoom == 0 && m_framesOpen > 0) {
      m_waitsForFrames = true;
      m_changed.wait(lock);
      m_waitsForFrames = false;
      continue;
    }
    if (!m_drawNow && !m_ending && m_waitingForRoom == 0 && m_hasDrawn) {
      const Clock::duration quiet = m_clock() - m_lastDrawn;
      if (quiet < m_frameLength) {
        // No framed push wakes a wait with a deadline, since its batch is due no sooner; that
        // spares the thread a wake-up for every message of a flood.
        m_changed.wait_for(lock, m_frameLength - quiet);
        continue;
      }
    }
    std::vector<OutputOp> operations = std::exchange(m_waiting, {});
    m_drawingBytes = std::exchange(m_waitingBytes, 0);
    m_drawNow = false;
    // The sink is this thread's alone: the others push on while it draws.
    lock.unlock();
    m_sink.Draw(operations);
    lock.lock();
    m_queuedBytes -= m_drawingBytes;
    m_drawingBytes = 0;
    Drawn(operations);
    m_drawn.notify_all();
  }
}

void SinkQueue::Push(std::vector<OutputOp>& operations, bool framed) {
  if (operations.empty()) return;
  const std::lock_guard<std::mutex> lock(m_mutex);
  size_t bytes = 0;
  for (OutputOp& operation : operations) {
    bytes += Bytes(operation);
    m_waiting.push_back(std::move(operation));
  }
  m_waitingBytes += bytes;
  m_queuedBytes += bytes;
  m_pushedCount += operations.size();
  operations.clear();
  Taken(framed);
}

void SinkQueue::Push(OutputOp&& operation, bool framed) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  const size_t bytes = Bytes(operation);
  m_waiting.push_back(std::move(operation));
  m_waitingBytes += bytes;
  m_queuedBytes += bytes;
  ++m_pushedCount;
  Taken(framed);
}

void SinkQueue::Taken(bool framed) {
  if (m_callerDraws) {
    // What waits came first; a framed batch waits for DrawDue.
    if (!framed) DrawWaitingLocked();
    return;
  }
  // A framed push wakes nothing: its frame is open, and CloseFrame wakes the thread if it must.
  if (!framed) {
    m_drawNow = true;
    m_changed.notify_one();
  }
}

void SinkQueue::OpenFrame() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  ++m_framesOpen;
}

void SinkQueue::CloseFrame() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_framesOpen > 0) --m_framesOpen;
  // A thread in a wait with a deadline looks at the frames when it is due; one that waits with
  // none must look now.
  if (m_framesOpen == 0 && !m_waiting.empty() && (m_idle || m_waitsForFrames)) {
    m_changed.notify_one();
  }
}

void SinkQueue::WaitForRoom() {
  // Most of the time there is room, and a look without the lock says so.
  if (m_queuedBytes.load(std::memory_order_relaxed) < kQueueBytes) return;
  std::unique_lock<std::mutex> lock(m_mutex);
  while (!m_callerDraws && !m_ending && m_waitingBytes + m_drawingBytes >= kQueueBytes) {
    ++m_waitingForRoom;
    m_changed.notify_one();
    m_drawn.wait(lock);
    --m_waitingForRoom;
  }
}

uint32_t SinkQueue::DrawDue() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (!m_callerDraws || m_waiting.empty()) return kNothingWaits;
  const Clock::duration quiet = m_clock() - m_lastDrawn;
  if (!m_hasDrawn || quiet >= m_frameLength) {
    DrawWaitingLocked();
    return kNothingWaits;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(m_frameLength - quiet).count();
  return left < 1 ? 1 : static_cast<uint32_t>(left);
}

void SinkQueue::DrawWaiting() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_callerDraws) {
    DrawWaitingLocked();
    return;
  }
  // Only what still waits is asked for: what the thread has taken is on its way, and a request
  // left standing would draw the next frame before it is complete.
  if (m_waiting.empty()) return;
  m_drawNow = true;
  m_changed.notify_one();
}

void SinkQueue::DrawWaitingLocked() {
  if (m_waiting.empty()) return;
  // Taken out first: nothing the drawing does may find them waiting still.
  const std::vector<OutputOp> operations = std::exchange(m_waiting, {});
  m_queuedBytes -= std::exchange(m_waitingBytes, 0);
  m_sink.Draw(operations);
  Drawn(operations);
}

void SinkQueue::Drain() {
  DrainUntil([](std::unique_lock<std::mutex>&) { return false; });
}

bool SinkQueue::DrainFor(std::chrono::milliseconds limit) {
  const Clock::time_point deadline = Clock::now() + limit;
  return DrainUntil([deadline](std::unique_lock<std::mutex>&) { return Clock::now() >= deadline; });
}

bool SinkQueue::DrainUntil(const std::function<bool(std::unique_lock<std::mutex>&)>& expired) {
  std::unique_lock<std::mutex> lock(m_mutex);
  if (m_callerDraws) {
    DrawWaitingLocked();
    return true;
  }
  const uint64_t target = m_pushedCount;
  if (!m_waiting.empty()) {
    m_drawNow = true;
    m_changed.notify_one();
  }
  // In slices, so that a drain with a limit sees it however the wait ends.
  while (m_drawnCount < target) {
    if (expired(lock)) return false;
    m_drawn.wait_for(lock, std::chrono::milliseconds(10));
    // The thread may have ended meanwhile; then this caller draws what is left.
    if (m_callerDraws) DrawWaitingLocked();
  }
  return true;
}

void SinkQueue::ClockMoved() {
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_changed.notify_all();
}

void SinkQueue::End() {
  std::unique_ptr<platform::Thread> thread;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_ending = true;
    thread = std::move(m_thread);
  }
  m_changed.notify_all();
  if (thread) thread->Join();
  const std::lock_guard<std::mutex> lock(m_mutex);
  m_callerDraws = true;
  m_ending = false;
  DrawWaitingLocked();
  m_drawn.notify_all();
}
