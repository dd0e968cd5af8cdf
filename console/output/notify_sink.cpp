/*
 * Folds the run's operations into one current status and sends it to the service manager, at a
 * limited pace. Draw updates the fields, then tries to send; a status that comes too soon stays
 * marked as changed, DueAt names its time and Due sends it. Finish skips that wait. The fields
 * have no lock, so these calls must not overlap.
 */
#include "output/notify_sink.h"

#include <utility>

namespace {

const char16_t kMark[] = u"-- ";

bool IsControl(char16_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

}  // namespace

bool NotifySink::Wants(const OutputOp& operation) {
  using What = OutputOp::What;
  switch (operation.what) {
    case What::Line:
    case What::Progress:
    case What::ConverterStarted:
    case What::StopBegun: return true;
    case What::RecordLine: return operation.endsRecord;
    case What::Text:
    case What::AtRightMargin:
    case What::BeginTitle:
    case What::EndTitle: break;
  }
  return false;
}

std::string NotifySink::StatusText(const WString& text) {
  WString plain;
  plain.reserve(text.size());
  bool inControls = false;
  for (const char16_t c : text) {
    if (IsControl(c)) {
      if (!inControls) plain += u' ';
      inControls = true;
      continue;
    }
    inControls = false;
    plain += c;
  }
  std::string utf8 = text::ToUtf8(plain);
  if (utf8.size() > kStatusBytes) {
    // utf8[end] is the first byte dropped. If a three-byte character fills bytes 1022 to 1024, end
    // steps back from 1024 to 1022 and the whole character goes.
    size_t end = kStatusBytes;
    // Back to the first byte of the character that would be cut.
    while (end > 0 && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) --end;
    utf8.resize(end);
  }
  return utf8;
}

// The percentage outlives a helper's line: the converter's next line is led by it again. Before
// the converter has said a line, the status is the percentage alone.
WString NotifySink::Status() const {
  switch (m_source) {
    case Source::None: break;
    case Source::Helper: return m_helperLine;
    case Source::Converter: {
      if (!m_hasPercent) return m_converterLine;
      WString status = text::FromInt(m_percent) + u"%";
      if (!m_converterLine.empty()) status += u" " + m_converterLine;
      return status;
    }
  }
  return WString();
}

void NotifySink::Draw(const std::vector<OutputOp>& operations) {
  using What = OutputOp::What;
  for (const OutputOp& operation : operations) {
    switch (operation.what) {
      case What::ConverterStarted: m_notifier->Send("READY=1"); break;
      case What::StopBegun: m_notifier->Send("STOPPING=1"); break;
      case What::Progress:
        m_hasPercent = true;
        m_percent = operation.percent;
        // A percentage alone does not push a helper's line (a stop) out of the status.
        if (m_source == Source::None) m_source = Source::Converter;
        // Set even while a helper's line shows; SendStatus then finds the text unchanged and sends
        // nothing.
        m_changed = true;
        break;
      case What::Line:
        if (operation.kind == LineKind::ConverterOperation ||
            operation.kind == LineKind::ConverterError) {
          m_source = Source::Converter;
          m_converterLine = operation.text;
          m_changed = true;
        } else if (operation.kind == LineKind::HelperError || operation.kind == LineKind::Notice) {
          // A warning (a setting ignored, the log file lost) is not the run's state.
          m_source = Source::Helper;
          m_helperLine = kMark + operation.text;
          m_changed = true;
        }
        break;
      case What::RecordLine:
        if (operation.endsRecord) {
          m_source = Source::Helper;
          m_helperLine = kMark + operation.text;
          m_changed = true;
        }
        break;
      case What::Text:
      case What::AtRightMargin:
      case What::BeginTitle:
      case What::EndTitle: break;
    }
  }
  // Once per batch, so of many lines drawn together only the newest status goes out.
  SendStatus(/* force */ false);
}

NotifySink::Clock::time_point NotifySink::DueAt() const {
  if (!m_changed) return Clock::time_point::max();
  return m_hasSent ? m_lastSent + kStatusInterval : Clock::time_point::min();
}

void NotifySink::Due() { SendStatus(/* force */ false); }

void NotifySink::Finish() { SendStatus(/* force */ true); }

void NotifySink::SendStatus(bool force) {
  if (!m_changed) return;
  const Clock::time_point now = m_clock();
  // Leaves m_changed set, which keeps DueAt asking. After a status at 0 ms, changes at 300 and 700
  // ms are held, and the newer goes at 1000 ms.
  if (!force && m_hasSent && now < m_lastSent + kStatusInterval) return;
  // Cleared even if nothing is sent below; otherwise DueAt would stay in the past and the drawing
  // thread would call Due without a pause.
  m_changed = false;
  std::string status = StatusText(Status());
  // Nothing to show yet, or what shows already: no message, and the pace is not spent.
  if (status.empty() || (m_hasSent && status == m_sent)) return;
  m_notifier->Send("STATUS=" + status);
  m_sent = std::move(status);
  m_hasSent = true;
  m_lastSent = now;
}
