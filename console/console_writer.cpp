#include "console_writer.h"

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

void CConsoleWriter::WriteText(WString text) {
  if (m_hOutput->IsConsole()) {
    m_hOutput->WriteText(text);
    m_hOutput->Flush();
  } else {
    m_hOutput->WriteRedirected(AsLogLines(text));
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
  if (!m_hOutput->IsConsole()) return;
  MoveToMargin();
  m_hOutput->WriteText(text);
  m_hOutput->Flush();
}

void CConsoleWriter::WriteLineWithPrefix(const WString& prefix, const WString& text) {
  if (m_hOutput->IsConsole()) {
    MoveToMargin();
    m_hOutput->WriteText(kMarginBlanks);
    m_hOutput->WriteText(prefix + text);
    m_hOutput->Flush();
  } else {
    m_hOutput->WriteRedirected(AsLogLines(text));
  }
}

void CConsoleWriter::WriteLine(WString text) { WriteLineWithPrefix(kLinePrefix, text); }

void CConsoleWriter::WriteErrorLine(WString text) {
  if (m_hOutput->IsConsole()) {
    WriteLineWithPrefix(kErrorPrefix, text);
  } else {
    m_hOutput->WriteRedirected(AsLogLines(kErrorMark + text));
  }
}

void CConsoleWriter::WriteProgress(int percent) {
  WriteAtRightMargin(text::FromInt(percent) + u"%");
}
