#pragma once

// The queue in front of one sink, and the thread that feeds it: each place that records the run
// (the console, the log file) draws on a thread of its own, so that one that stalls holds back
// neither the others nor the threads that watch the converter and the clock.
//
// Operations come in batches, whole and in the order the front takes them. A framed batch (what
// the status listener read in one go) waits for its frame: it is drawn at once after a quiet
// spell of kFrameLength, otherwise a frame's length after the last drawing, so a flood costs a
// sink at most 20 drawings a second however many messages each holds. Any other batch (a line
// of the worker's, the run's first and last lines) asks for what waits to be drawn now, itself
// behind it.
//
// When it is full: past kQueueBytes the front's framed batches wait for room (WaitForRoom), as
// the converter's writes wait for the listener; every other batch is taken all the same, never
// waits and is never dropped. So a stalled console may hold back the reading of more, never a
// stop. The log file's queue is never waited for: the front leaves the converter's lines out of
// it once it is far past its bound, and says so in it (RunOutput::Push).
//
// A queue made without a thread, or whose thread cannot start or has ended, draws on its
// callers: an unframed batch at once, a framed one when DrawDue finds it due. The tests drive
// the frames step by step on their own clock that way, through the same drawing as the thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "output/output_line.h"
#include "platform/thread.h"

// What a sink does with what the run says. Draw is called by one thread at a time, with the
// operations in order.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Draw(const std::vector<OutputOp>& operations) = 0;
  // A sink that holds something back (a status that must not go out more often than its pace)
  // says when it wants to be called again with nothing new: a queue with a thread of its own
  // then calls Due on that thread, once the time has come and nothing waits. Never by default.
  virtual std::chrono::steady_clock::time_point DueAt() const {
    return std::chrono::steady_clock::time_point::max();
  }
  virtual void Due() {}
};

class SinkQueue {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFrameLength{50};
  static constexpr uint32_t kNothingWaits = UINT32_MAX;
  static constexpr size_t kQueueBytes = size_t{4} << 20;

  // The sink must outlive the queue. With ownThread false the callers draw. A sink that shows
  // less often than a screen may have longer frames: its thread then wakes less often for a
  // flood.
  SinkQueue(Sink& sink, std::function<Clock::time_point()> clock, bool ownThread,
            std::chrono::milliseconds frameLength = kFrameLength);
  // Draws whatever still waits, and ends the thread.
  ~SinkQueue();
  SinkQueue(const SinkQueue&) = delete;
  SinkQueue& operator=(const SinkQueue&) = delete;

  bool HasThread();
  // Takes the operations (moved out of the vector). Never waits for room.
  void Push(std::vector<OutputOp>& operations, bool framed);
  // The same for one operation, which most are.
  void Push(OutputOp&& operation, bool framed);
  // Waits while the queue is past its bound and a thread of its own draws it.
  void WaitForRoom();
  // What waits or is being drawn, as a look without the lock sees it.
  size_t QueuedBytes() const { return m_queuedBytes.load(std::memory_order_relaxed); }
  // While a frame is open its operations are not drawn: a frame is drawn whole. CloseFrame wakes
  // the thread only when it waits for the frame.
  void OpenFrame();
  void CloseFrame();

  // On a queue drawn by its callers: draws what waits once its frame is due, and gives the
  // milliseconds until what still waits is due, at least 1, or kNothingWaits. A queue with a
  // thread gives kNothingWaits at once.
  uint32_t DrawDue();
  // What waits is drawn now: by the caller, or the thread is asked to, without waiting for it.
  void DrawWaiting();
  // Waits until everything pushed before the call has been drawn; DrainFor for at most the time
  // given (false when it ran out first).
  void Drain();
  bool DrainFor(std::chrono::milliseconds limit);
  // The clock may have moved on: the thread looks at it again (a test clock does not wake it).
  void ClockMoved();
  // Draws everything, ends the thread; from then on the callers draw.
  void End();

 private:
  static unsigned DrawingThread(void* queue);
  void DrawLoop();
  // The caller holds the lock; draws what waits on the calling thread.
  void DrawWaitingLocked();
  bool DrainUntil(const std::function<bool(std::unique_lock<std::mutex>&)>& wait);
  // The caller holds the lock: what was just taken is drawn now, or waits for its frame.
  void Taken(bool framed);
  static size_t Bytes(const OutputOp& operation);
  // The title goes to the console beside the screen, and the run's events to no screen at all,
  // so a drawing of them alone starts no frame: a message after it is still one after a quiet
  // spell.
  static bool CountsAsDrawing(const std::vector<OutputOp>& operations);
  void Drawn(const std::vector<OutputOp>& operations);

  Sink& m_sink;
  std::function<Clock::time_point()> m_clock;
  const std::chrono::milliseconds m_frameLength;
  std::mutex m_mutex;
  std::condition_variable m_changed;  // wakes the thread
  std::condition_variable m_drawn;    // wakes those waiting for room or for a drain
  std::unique_ptr<platform::Thread> m_thread;
  std::vector<OutputOp> m_waiting;
  size_t m_waitingBytes = 0;
  // Of m_waitingBytes and m_drawingBytes, for a look without the lock.
  std::atomic<size_t> m_queuedBytes{0};
  size_t m_drawingBytes = 0;   // taken by the thread and not yet drawn
  uint64_t m_pushedCount = 0;  // operations taken so far
  uint64_t m_drawnCount = 0;   // operations drawn so far
  bool m_hasDrawn = false;
  Clock::time_point m_lastDrawn;
  bool m_drawNow = false;         // what waits is to be drawn without its frame
  bool m_idle = false;            // the thread waits with no deadline
  int m_framesOpen = 0;           // frames that gather their operations
  bool m_waitsForFrames = false;  // the thread waits until the open frames are complete
  int m_waitingForRoom = 0;       // callers in WaitForRoom
  bool m_ending = false;          // draw everything, then stop
  bool m_callerDraws = false;     // no thread draws (any more): the callers do, under m_mutex
};
