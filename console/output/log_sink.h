#pragma once

// The log file's sink: every line that a redirected output gets, led by the local time at which
// it was said, appended whatever standard output is. It draws on a thread of its own, so a log
// on a slow share never holds back the console, and a stalled console never holds back the
// log: what the helper has said reaches the file even while nobody reads standard output.
//
// A write that fails gives the file up for the rest of the run; the failure is said once, to
// the console alone (through the callback), since the file cannot take it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "output/log_record.h"
#include "output/output_line.h"
#include "output/sink_queue.h"

class LogSink final : public Sink {
 public:
  // The record must be open. The callback is called, on the sink's thread, with the line that
  // says why the file was given up.
  LogSink(std::shared_ptr<LogRecord> record, std::function<void(const WString&)> onFailure)
      : m_record(std::move(record)), m_onFailure(std::move(onFailure)) {}

  void Draw(const std::vector<OutputOp>& operations) override;

 private:
  std::shared_ptr<LogRecord> m_record;
  std::function<void(const WString&)> m_onFailure;
};
