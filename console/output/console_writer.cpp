#include "output/console_writer.h"

namespace {

// Four blanks wipe a percentage of up to four characters ("100%", "-99%").
const char16_t kMarginBlanks[] = u"    ";
const char16_t kLinePrefix[] = u"\r\n";
const char16_t kErrorPrefix[] = u"\r\n-- ";
const char16_t kErrorMark[] = u"-- ";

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

}  // namespace

CConsoleWriter::CConsoleWriter()
    : m_ownedDevice(platform::OpenStandardOutput()), m_hOutput(m_ownedDevice.get()) {}

CConsoleWriter::CConsoleWriter(platform::ConsoleDevice& device) : m_hOutput(&device) {}

CConsoleWriter::~CConsoleWriter() = default;

CConsoleWriter::Batch::Batch(CConsoleWriter& writer) : m_writer(writer), m_lock(writer.m_mutex) {
  ++m_writer.m_batches;
}

CConsoleWriter::Batch::~Batch() {
  if (--m_writer.m_batches > 0) return;
  if (m_writer.m_hOutput->IsConsole()) {
    m_writer.m_hOutput->Flush();
  } else if (!m_writer.m_redirected.empty()) {
    m_writer.m_hOutput->WriteRedirected(m_writer.m_redirected);
    m_writer.m_redirected.clear();
  }
}

void CConsoleWriter::EndOperation() {
  if (m_batches == 0) m_hOutput->Flush();
}

void CConsoleWriter::Redirect(const std::string& utf8Lines) {
  if (m_batches == 0) {
    m_hOutput->WriteRedirected(utf8Lines);
  } else {
    m_redirected += utf8Lines;
  }
}

void CConsoleWriter::WriteText(WString text) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_hOutput->IsConsole()) {
    m_hOutput->WriteText(text);
    EndOperation();
  } else {
    Redirect(AsLogLines(text));
  }
}

void CConsoleWriter::MoveToMargin() {
  platform::ConsoleBufferInfo info;
  if (m_hOutput->GetBufferInfo(info)) {
    // The column comes from the buffer's width, not from the window's; a buffer narrower than
    // five columns gives a negative column, which the console refuses.
    const auto column = static_cast<int16_t>(info.width - 5);
    m_hOutput->SetCursorPosition(column, info.cursorRow);
  }
}

void CConsoleWriter::WriteAtRightMargin(WString text) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (!m_hOutput->IsConsole()) return;
  MoveToMargin();
  m_hOutput->WriteText(text);
  EndOperation();
}

void CConsoleWriter::WriteLineWithPrefix(const WString& prefix, const WString& text) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_hOutput->IsConsole()) {
    MoveToMargin();
    m_hOutput->WriteText(kMarginBlanks);
    m_hOutput->WriteText(prefix + text);
    EndOperation();
  } else {
    Redirect(AsLogLines(text));
  }
}

void CConsoleWriter::WriteLine(WString text) { WriteLineWithPrefix(kLinePrefix, text); }

void CConsoleWriter::WriteErrorLine(WString text) {
  std::lock_guard<std::recursive_mutex> lock(m_mutex);
  if (m_hOutput->IsConsole()) {
    WriteLineWithPrefix(kErrorPrefix, text);
  } else {
    Redirect(AsLogLines(kErrorMark + text));
  }
}

void CConsoleWriter::WriteProgress(int percent) {
  WriteAtRightMargin(text::FromInt(percent) + u"%");
}
