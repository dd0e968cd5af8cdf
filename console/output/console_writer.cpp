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

// The writer whose batch this thread has open, if any: its operations already hold the lock.
thread_local const CConsoleWriter* t_batchWriter = nullptr;

CConsoleWriter::CConsoleWriter()
    : m_ownedDevice(platform::OpenStandardOutput()), m_pDevice(m_ownedDevice.get()) {}

CConsoleWriter::CConsoleWriter(platform::ConsoleDevice& device) : m_pDevice(&device) {}

CConsoleWriter::~CConsoleWriter() = default;

std::unique_lock<std::mutex> CConsoleWriter::LockOperation() {
  if (t_batchWriter == this) return {};
  return std::unique_lock<std::mutex>(m_mutex);
}

CConsoleWriter::Batch::Batch(CConsoleWriter& writer)
    : m_writer(writer), m_lock(writer.LockOperation()), m_previous(t_batchWriter) {
  t_batchWriter = &writer;
  ++m_writer.m_batches;
}

CConsoleWriter::Batch::~Batch() {
  if (--m_writer.m_batches == 0) {
    if (m_writer.m_pDevice->IsConsole()) {
      m_writer.m_pDevice->Flush();
    } else if (!m_writer.m_redirected.empty()) {
      m_writer.m_pDevice->WriteRedirected(m_writer.m_redirected);
      m_writer.m_redirected.clear();
    }
  }
  t_batchWriter = m_previous;
}

void CConsoleWriter::EndOperation() {
  if (m_batches == 0) m_pDevice->Flush();
}

void CConsoleWriter::Redirect(const std::string& utf8Lines) {
  if (m_batches == 0) {
    m_pDevice->WriteRedirected(utf8Lines);
  } else {
    m_redirected += utf8Lines;
  }
}

bool CConsoleWriter::IsConsole() const { return m_pDevice->IsConsole(); }

void CConsoleWriter::WriteText(WString text) {
  const auto lock = LockOperation();
  if (m_pDevice->IsConsole()) {
    m_pDevice->WriteText(text);
    EndOperation();
  } else {
    Redirect(AsLogLines(text));
  }
}

void CConsoleWriter::MoveToMargin() {
  platform::ConsoleBufferInfo info;
  if (m_pDevice->GetBufferInfo(info)) {
    // The column comes from the buffer's width, not from the window's; a buffer narrower than
    // five columns gives a negative column, which the console refuses.
    const auto column = static_cast<int16_t>(info.width - 5);
    m_pDevice->SetCursorPosition(column, info.cursorRow);
  }
}

void CConsoleWriter::WriteAtRightMargin(WString text) {
  const auto lock = LockOperation();
  if (!m_pDevice->IsConsole()) return;
  MoveToMargin();
  m_pDevice->WriteText(text);
  EndOperation();
}

void CConsoleWriter::Line(const WString& text, bool error) {
  if (m_pDevice->IsConsole()) {
    MoveToMargin();
    m_pDevice->WriteText(kMarginBlanks);
    m_pDevice->WriteText((error ? kErrorPrefix : kLinePrefix) + text);
    EndOperation();
  } else {
    Redirect(AsLogLines(error ? kErrorMark + text : text));
  }
}

void CConsoleWriter::WriteLine(WString text) {
  const auto lock = LockOperation();
  Line(text, /* error */ false);
}

void CConsoleWriter::WriteErrorLine(WString text) {
  const auto lock = LockOperation();
  Line(text, /* error */ true);
}

void CConsoleWriter::WriteProgress(int percent) {
  const auto lock = LockOperation();
  if (!m_pDevice->IsConsole()) return;
  MoveToMargin();
  m_pDevice->WriteText(text::FromInt(percent) + u"%");
  if (m_titleShown) {
    m_hasPercent = true;
    m_titlePercent = percent;
    ShowTitle();
  }
  EndOperation();
}

void CConsoleWriter::ShowTitle() {
  const WString title =
      m_hasPercent ? u"[" + text::FromInt(m_titlePercent) + u"%] " + m_titleText : m_titleText;
  if (title == m_lastTitle) return;
  m_pDevice->SetTitle(title);
  m_lastTitle = title;
}

void CConsoleWriter::BeginTitle(WString title) {
  const auto lock = LockOperation();
  if (!m_pDevice->IsConsole() || m_titleShown) return;
  m_pDevice->SaveTitle();
  m_titleShown = true;
  m_titleText = std::move(title);
  m_hasPercent = false;
  m_lastTitle.clear();
  ShowTitle();
  EndOperation();
}

void CConsoleWriter::EndTitle() {
  const auto lock = LockOperation();
  if (!m_titleShown) return;
  m_pDevice->RestoreTitle();
  m_titleShown = false;
  EndOperation();
}
