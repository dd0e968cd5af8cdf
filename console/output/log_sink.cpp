#include "output/log_sink.h"

#include <utility>

#include "output/console_sink.h"

void LogSink::Draw(const std::vector<OutputOp>& operations) {
  std::string lines;
  bool ends = false;
  for (const OutputOp& operation : operations) {
    // What was said before the file was opened (the banner) is not the file's, even if a
    // stalled console draws it later.
    if (operation.stamped)
      lines += StampLines(ConsoleSink::LogLines(operation), operation.time, m_record->ProcessId());
    if (operation.endsRecord) {
      ends = true;
      break;
    }
  }
  platform::SystemError error;
  if (!m_record->Append(lines, error)) {
    m_onFailure(CannotWriteLogText(m_record->Path(), error));
    return;
  }
  if (ends) m_record->End(WString());
}
