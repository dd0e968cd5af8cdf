#include "output/console_sink.h"

namespace {

// Four blanks wipe a percentage of up to four characters ("100%", "-99%").
const char16_t kMarginBlanks[] = u"    ";
const char16_t kLinePrefix[] = u"\r\n";
const char16_t kMarkedPrefix[] = u"\r\n-- ";
const char16_t kMark[] = u"-- ";

// A text as lines of a log: "\r\n" and a lone "\r" or "\n" each end a line, and the last line
// is ended too, so that two texts never run together on one line of the file.
std::string AsLogLines(const WString& text) {
  std::string out;
  WString line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == u'\r' || c == u'\n') {
      if (c == u'\r' && i + 1 < text.size() && text[i + 1] == u'\n') ++i;
      out += text::ToUtf8(line);
      out += '\n';
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty() || text.empty()) {
    out += text::ToUtf8(line);
    out += '\n';
  }
  return out;
}

WString PercentText(int percent) { return text::FromInt(percent) + u"%"; }

// A percentage that stays within the four cells right of the margin column, and so leaves the
// cursor on its row: a later one at the margin covers it where it is as long, and the blanks
// of the next line wipe it.
bool StaysInMargin(int percent) { return PercentText(percent).size() <= 4; }

// What the cells of the margin show after one percentage is written over another there: the
// new one, then what the old one had beyond it.
WString Overwrite(const WString& shown, const WString& written) {
  return shown.size() > written.size() ? written + shown.substr(written.size()) : written;
}

// The journal's priorities, as the service manager's own header defines them: error,
// warning, notice, and info for every line that is none of these.
const char* JournalPriority(LineKind kind) {
  switch (kind) {
    case LineKind::ConverterError:
    case LineKind::HelperError: return "<3>";
    case LineKind::HelperWarning: return "<4>";
    case LineKind::Notice: return "<5>";
    case LineKind::Plain:
    case LineKind::ConverterOperation: break;
  }
  return "<6>";
}

}  // namespace

std::string ConsoleSink::JournalLines(const OutputOp& operation) {
  const std::string lines = LogLines(operation);
  const std::string priority = JournalPriority(operation.kind);
  std::string out;
  out.reserve(lines.size() + priority.size());
  // Every line is ended, so each one starts at the beginning or behind a '\n'.
  size_t start = 0;
  while (start < lines.size()) {
    const size_t end = lines.find('\n', start);
    out += priority;
    out.append(lines, start, end - start + 1);
    start = end + 1;
  }
  return out;
}

std::string ConsoleSink::LogLines(const OutputOp& operation) {
  switch (operation.what) {
    case OutputOp::What::Text: return AsLogLines(operation.text);
    case OutputOp::What::Line:
    case OutputOp::What::RecordLine:
      return AsLogLines(IsHelperLine(operation.kind) ? kMark + operation.text : operation.text);
    case OutputOp::What::AtRightMargin:
    case OutputOp::What::Progress:
    case OutputOp::What::BeginTitle:
    case OutputOp::What::EndTitle:
    case OutputOp::What::ConverterStarted:
    case OutputOp::What::StopBegun: break;
  }
  return std::string();
}

void ConsoleSink::Draw(const std::vector<OutputOp>& operations) {
  using What = OutputOp::What;
  // Percentages are folded only where each of them stands at the margin of the cursor's row.
  platform::ConsoleBufferInfo info;
  const bool atMargin = m_device.IsConsole() && m_device.GetBufferInfo(info) && info.width >= 5;
  // The title shows the frame's last percentage, set once.
  const OutputOp* lastProgress = nullptr;
  for (size_t i = 0; i < operations.size(); ++i) {
    const OutputOp& operation = operations[i];
    if (operation.what != What::Progress) {
      Perform(operation);
      continue;
    }
    lastProgress = &operation;
    if (!atMargin || !StaysInMargin(operation.percent)) {
      Progress(operation.percent);
      continue;
    }
    // A run of percentages that stay in the margin: what the run leaves there is drawn once, or
    // not at all when the next line wipes it anyway.
    WString margin;
    size_t end = i;
    for (; end < operations.size() && operations[end].what == What::Progress &&
           StaysInMargin(operations[end].percent);
         ++end) {
      margin = Overwrite(margin, PercentText(operations[end].percent));
      lastProgress = &operations[end];
    }
    const bool wiped = end < operations.size() && operations[end].what == What::Line;
    if (!wiped) {
      // The cursor ends behind the last one, as it would after each in turn.
      const int last = operations[end - 1].percent;
      if (margin != PercentText(last)) {
        MoveToMargin();
        Show(margin);
      }
      Progress(last);
    }
    i = end - 1;
  }
  if (lastProgress != nullptr) ShowPercentInTitle(lastProgress->percent);
  if (m_device.IsConsole()) {
    m_device.Flush();
  } else if (!m_redirected.empty()) {
    m_device.WriteRedirected(m_redirected);
    m_redirected.clear();
  }
}

void ConsoleSink::Perform(const OutputOp& operation) {
  using What = OutputOp::What;
  switch (operation.what) {
    case What::BeginTitle: BeginTitle(operation.text); return;
    case What::EndTitle: EndTitle(); return;
    case What::Progress:
      Progress(operation.percent);
      ShowPercentInTitle(operation.percent);
      return;
    case What::ConverterStarted:
    case What::StopBegun: return;
    case What::Text:
    case What::AtRightMargin:
    case What::Line:
    case What::RecordLine: break;
  }
  if (!m_device.IsConsole()) {
    m_redirected += m_journal ? JournalLines(operation) : LogLines(operation);
  } else if (operation.what == What::Text) {
    Show(operation.text);
  } else if (operation.what == What::AtRightMargin) {
    MoveToMargin();
    Show(operation.text);
  } else if (operation.what == What::Line) {
    // On a console only the helper's failures and notices carry the mark: the converter's
    // error texts look like any other of its lines.
    Line(operation.text, IsHelperLine(operation.kind));
  }
}

void ConsoleSink::Show(const WString& text) {
  m_device.WriteText(text);
  // An empty text leaves the cursor where it was. A text that filled its row's last column
  // leaves the cursor at the start of the next row too: the row is the text's, and the device
  // has moved on from it.
  if (!text.empty()) m_endsLine = text.back() == u'\n' || m_device.WrappedToRowStart();
}

void ConsoleSink::MoveToMargin() {
  platform::ConsoleBufferInfo info;
  if (m_device.GetBufferInfo(info)) {
    // The column comes from the buffer's width, not from the window's; a buffer narrower than
    // five columns gives a negative column, which the console refuses.
    const auto column = static_cast<int16_t>(info.width - 5);
    m_device.SetCursorPosition(column, info.cursorRow);
    // The cursor now stands in the margin, even if nothing is written there.
    m_endsLine = false;
  }
}

void ConsoleSink::Line(const WString& text, bool marked) {
  MoveToMargin();
  Show(kMarginBlanks);
  Show((marked ? kMarkedPrefix : kLinePrefix) + text);
}

void ConsoleSink::Progress(int percent) {
  if (!m_device.IsConsole()) return;
  MoveToMargin();
  Show(PercentText(percent));
}

void ConsoleSink::ShowPercentInTitle(int percent) {
  if (!m_titleShown) return;
  m_hasPercent = true;
  m_titlePercent = percent;
  ShowTitle();
}

void ConsoleSink::ShowTitle() {
  const WString title =
      m_hasPercent ? u"[" + text::FromInt(m_titlePercent) + u"%] " + m_titleText : m_titleText;
  if (title == m_lastTitle) return;
  m_device.SetTitle(title);
  m_lastTitle = title;
}

void ConsoleSink::BeginTitle(const WString& title) {
  if (!m_device.IsConsole() || m_titleShown) return;
  m_device.SaveTitle();
  m_titleShown = true;
  m_titleText = title;
  m_hasPercent = false;
  m_lastTitle.clear();
  ShowTitle();
}

void ConsoleSink::EndTitle() {
  if (!m_titleShown) return;
  m_device.RestoreTitle();
  m_titleShown = false;
}
