#pragma once

// The service manager's sink: what `systemctl status` shows of a run that runs as a service of
// its own. It tells the manager, over its notification socket (platform/service_manager.h):
// - READY=1 once the converter has started (a run that ends before that never says it);
// - STOPPING=1 when a stop begins: a stop request, or a limit;
// - STATUS= with one line: the newest of the converter's last line (its last percentage in
//   front, "42% Copying table Orders"), the helper's error or notice line (a stop, a limit, a
//   termination) and at the end the run's last line. A status goes out at most once a
//   kStatusInterval; one held back goes once its time has come, and the last one before the
//   run ends goes at once (Finish).
//
// It has a queue and a thread of its own like every sink, so a socket that is slow to take a
// message holds back neither the console nor the log; and it never waits on the socket anyway.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "output/output_line.h"
#include "output/sink_queue.h"
#include "platform/service_manager.h"

class NotifySink final : public Sink {
 public:
  using Clock = SinkQueue::Clock;
  static constexpr std::chrono::milliseconds kStatusInterval{1000};
  // How long a status may be, in bytes of UTF-8; a longer one is cut on a character's boundary.
  static constexpr size_t kStatusBytes = 1024;

  NotifySink(std::unique_ptr<platform::ServiceNotifier> notifier,
             std::function<Clock::time_point()> clock)
      : m_notifier(std::move(notifier)), m_clock(std::move(clock)) {}

  void Draw(const std::vector<OutputOp>& operations) override;
  Clock::time_point DueAt() const override;
  void Due() override;
  // The run ends: a status still held back goes now, whatever the pace. Called once nothing
  // draws any more.
  void Finish();

  // Whether the sink takes the operation at all: the others need not be copied for it.
  static bool Wants(const OutputOp& operation);
  // A text as one status: every run of line breaks and other control characters becomes one
  // blank (a converter's text must not add assignments to the message), and the UTF-8 is cut
  // to kStatusBytes on a character's boundary.
  static std::string StatusText(const WString& text);

 private:
  WString Status() const;
  // Sends the newest status if it changed and its pace allows it (or force).
  void SendStatus(bool force);

  std::unique_ptr<platform::ServiceNotifier> m_notifier;
  std::function<Clock::time_point()> m_clock;
  // What the status is made of: the converter's last line and percentage, or a helper's line,
  // whichever came last.
  enum class Source { None, Converter, Helper };
  Source m_source = Source::None;
  WString m_converterLine;
  bool m_hasPercent = false;
  int m_percent = 0;
  WString m_helperLine;
  bool m_changed = false;  // the status may differ from the one sent last
  std::string m_sent;      // the last status sent
  bool m_hasSent = false;
  Clock::time_point m_lastSent;
};
