#include "output/console_writer.h"

#include <algorithm>
#include <utility>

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

}  // namespace

// The title goes to the console beside the screen, so it starts no frame of its own: a message
// after it is still one after a quiet spell.
bool CConsoleWriter::CountsAsDrawing(const Operation& operation) {
  return operation.kind != Operation::Kind::BeginTitle &&
         operation.kind != Operation::Kind::EndTitle;
}

// The writer whose batch this thread has open, if any: its operations already hold the lock.
thread_local const CConsoleWriter* t_batchWriter = nullptr;
// The writer this thread has a frame open for, if any: its operations wait for the frame.
thread_local const CConsoleWriter* t_frameWriter = nullptr;

CConsoleWriter::CConsoleWriter()
    : m_ownedDevice(platform::OpenStandardOutput()),
      m_pDevice(m_ownedDevice.get()),
      m_clock(Clock::now) {
  m_drawingThread = platform::StartThread(DrawingThread, this);
}

CConsoleWriter::CConsoleWriter(platform::ConsoleDevice& device,
                               std::function<Clock::time_point()> clock, Drawing drawing)
    : m_pDevice(&device), m_clock(std::move(clock)) {
  if (drawing == Drawing::OwnThread) m_drawingThread = platform::StartThread(DrawingThread, this);
}

CConsoleWriter::~CConsoleWriter() {
  EndDrawingThread();
  DrawWaiting();
}

void CConsoleWriter::EndDrawingThread() {
  if (!m_drawingThread) return;
  {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_ending = true;
  }
  m_queueChanged.notify_all();
  m_drawingThread->Join();
  m_drawingThread.reset();
}

unsigned CConsoleWriter::DrawingThread(void* writer) {
  static_cast<CConsoleWriter*>(writer)->DrawQueue();
  return 0;
}

void CConsoleWriter::DrawQueue() {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    if (m_waiting.empty()) {
      if (m_ending) return;
      m_drawNow = false;
      m_queueChanged.wait(lock);
      continue;
    }
    // The frame of what waits is due after a quiet spell, once the frames that gather it are
    // complete; at once when something outside a frame asks (a line of the worker's keeps its
    // place behind what waits and shows now), when a frame waits for room, and at the end.
    if (!m_drawNow && !m_ending && m_waitingForRoom == 0) {
      if (m_framesOpen > 0) {
        m_queueChanged.wait(lock);
        continue;
      }
      if (m_hasDrawn) {
        const Clock::duration quiet = m_clock() - m_lastDrawn;
        if (quiet < kFrameLength) {
          m_queueChanged.wait_for(lock, kFrameLength - quiet);
          continue;
        }
      }
    }
    const std::vector<Operation> operations = std::exchange(m_waiting, {});
    m_drawingBytes = std::exchange(m_waitingBytes, 0);
    m_drawNow = false;
    // The device is the drawing thread's alone: the others queue on while it draws.
    lock.unlock();
    DrawOperations(operations);
    lock.lock();
    m_drawingBytes = 0;
    m_drawnCount += operations.size();
    if (std::any_of(operations.begin(), operations.end(), CountsAsDrawing)) {
      m_hasDrawn = true;
      m_lastDrawn = m_clock();
    }
    m_queueDrawn.notify_all();
  }
}

size_t CConsoleWriter::QueuedBytes(const Operation& operation) {
  return sizeof(Operation) + operation.text.size() * sizeof(char16_t);
}

void CConsoleWriter::Enqueue(Operation operation) {
  std::unique_lock<std::mutex> lock = LockOperation();
  const bool framed = t_frameWriter == this;
  // A frame's operation waits for room, as the converter waits for the listener; a batch
  // holds the lock the drawing thread needs, so only an operation outside one can wait.
  if (framed && lock.owns_lock()) {
    while (m_waitingBytes + m_drawingBytes >= kQueueBytes && !m_ending) {
      ++m_waitingForRoom;
      m_queueChanged.notify_all();
      m_queueDrawn.wait(lock);
      --m_waitingForRoom;
    }
  }
  m_waitingBytes += QueuedBytes(operation);
  m_waiting.push_back(std::move(operation));
  ++m_submitted;
  // A frame's operations are drawn when the frame is complete (Frame's end wakes the thread).
  if (framed) return;
  m_drawNow = true;
  m_queueChanged.notify_all();
}

void CConsoleWriter::AskToDrawWhatWaits() {
  // Only what still waits is asked for: what the drawing thread has already taken is on its
  // way, and a request left standing would draw the next frame before it is complete.
  if (m_waiting.empty()) return;
  m_drawNow = true;
  m_queueChanged.notify_all();
}

void CConsoleWriter::Drain() {
  if (!m_drawingThread) {
    DrawWaiting();
    return;
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t target = m_submitted;
  AskToDrawWhatWaits();
  m_queueDrawn.wait(lock, [&] { return m_drawnCount >= target; });
}

bool CConsoleWriter::DrainFor(std::chrono::milliseconds limit) {
  if (!m_drawingThread) {
    DrawWaiting();
    return true;
  }
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t target = m_submitted;
  AskToDrawWhatWaits();
  return m_queueDrawn.wait_for(lock, limit, [&] { return m_drawnCount >= target; });
}

std::unique_lock<std::mutex> CConsoleWriter::LockOperation() {
  if (t_batchWriter == this) return {};
  return std::unique_lock<std::mutex>(m_mutex);
}

void CConsoleWriter::OpenBatch() { ++m_batches; }

void CConsoleWriter::CloseBatch() {
  if (--m_batches != 0) return;
  FlushRecord();
  if (m_pDevice->IsConsole()) {
    m_pDevice->Flush();
  } else if (!m_redirected.empty()) {
    m_pDevice->WriteRedirected(m_redirected);
    m_redirected.clear();
  }
}

CConsoleWriter::Batch::Batch(CConsoleWriter& writer)
    : m_writer(writer), m_lock(writer.LockOperation()), m_previous(t_batchWriter) {
  t_batchWriter = &writer;
  // With a drawing thread the batch state is that thread's; the lock held keeps it waiting.
  if (!m_writer.m_drawingThread) m_writer.OpenBatch();
}

CConsoleWriter::Batch::~Batch() {
  if (!m_writer.m_drawingThread) m_writer.CloseBatch();
  t_batchWriter = m_previous;
}

CConsoleWriter::Frame::Frame(CConsoleWriter& writer) : m_writer(writer), m_previous(t_frameWriter) {
  t_frameWriter = &writer;
  if (m_writer.m_drawingThread) {
    const auto lock = m_writer.LockOperation();
    ++m_writer.m_framesOpen;
  }
}

CConsoleWriter::Frame::~Frame() {
  t_frameWriter = m_previous;
  if (!m_writer.m_drawingThread) {
    m_writer.DrawDue();
    return;
  }
  {
    const auto lock = m_writer.LockOperation();
    --m_writer.m_framesOpen;
  }
  m_writer.m_queueChanged.notify_all();
}

uint32_t CConsoleWriter::DrawDue() {
  if (m_drawingThread) return kNothingWaits;
  const auto lock = LockOperation();
  if (m_waiting.empty()) return kNothingWaits;
  const Clock::duration quiet = m_clock() - m_lastDrawn;
  if (!m_hasDrawn || quiet >= kFrameLength) {
    DrawWaitingLocked();
    return kNothingWaits;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(kFrameLength - quiet).count();
  return left < 1 ? 1 : static_cast<uint32_t>(left);
}

void CConsoleWriter::DrawWaiting() {
  const auto lock = LockOperation();
  if (m_drawingThread) {
    if (m_waiting.empty()) return;
    m_drawNow = true;
    m_queueChanged.notify_all();
    return;
  }
  DrawWaitingLocked();
}

void CConsoleWriter::DrawOperations(const std::vector<Operation>& operations) {
  OpenBatch();
  DrawFrame(operations);
  CloseBatch();
}

void CConsoleWriter::DrawWaitingLocked() {
  if (m_waiting.empty()) return;
  // Taken out first: nothing the drawing does may find them waiting still.
  const std::vector<Operation> operations = std::exchange(m_waiting, {});
  DrawOperations(operations);
  // From the end of the drawing: however long a console takes to draw, the listener has a
  // frame's length to read before the next one.
  m_hasDrawn = true;
  m_lastDrawn = m_clock();
}

void CConsoleWriter::DrawFrame(const std::vector<Operation>& operations) {
  using Kind = Operation::Kind;
  // Percentages are folded only where each of them stands at the margin of the cursor's row.
  platform::ConsoleBufferInfo info;
  const bool atMargin = m_pDevice->IsConsole() && m_pDevice->GetBufferInfo(info) && info.width >= 5;
  // The title shows the frame's last percentage, set once.
  const Operation* lastProgress = nullptr;
  for (size_t i = 0; i < operations.size(); ++i) {
    const Operation& operation = operations[i];
    if (operation.kind != Kind::Progress) {
      Perform(operation);
      continue;
    }
    lastProgress = &operation;
    if (!atMargin || !StaysInMargin(operation.percent)) {
      Progress(operation.percent);
      continue;
    }
    // A run of percentages that stay in the margin: what the run leaves there is drawn once,
    // or not at all when the next line wipes it anyway.
    WString margin;
    size_t end = i;
    for (; end < operations.size() && operations[end].kind == Kind::Progress &&
           StaysInMargin(operations[end].percent);
         ++end) {
      margin = Overwrite(margin, PercentText(operations[end].percent));
      lastProgress = &operations[end];
    }
    const bool wiped = end < operations.size() && (operations[end].kind == Kind::Line ||
                                                   operations[end].kind == Kind::ErrorLine);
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
}

void CConsoleWriter::Submit(Operation operation) {
  // Stamped as it comes, not as it is drawn: a stalled reader must not shift the log's times.
  if (m_record.IsOpen()) {
    operation.stamp = platform::LocalNow();
    operation.stamped = true;
  }
  if (m_drawingThread) {
    Enqueue(std::move(operation));
    return;
  }
  const auto lock = LockOperation();
  if (t_frameWriter == this) {
    m_waiting.push_back(std::move(operation));
    return;
  }
  // What waits came first.
  DrawWaitingLocked();
  Perform(operation);
  if (!CountsAsDrawing(operation)) return;
  m_hasDrawn = true;
  m_lastDrawn = m_clock();
}

void CConsoleWriter::Perform(const Operation& operation) {
  using Kind = Operation::Kind;
  const std::string lines = LogLines(operation);
  switch (operation.kind) {
    case Kind::BeginTitle: BeginTitleNow(operation.text); break;
    case Kind::EndTitle: EndTitleNow(); break;
    case Kind::Progress:
      Progress(operation.percent);
      ShowPercentInTitle(operation.percent);
      break;
    case Kind::Text:
    case Kind::AtRightMargin:
    case Kind::Line:
    case Kind::ErrorLine:
    case Kind::RecordLine:
      if (!m_pDevice->IsConsole()) {
        if (!lines.empty()) Redirect(lines);
      } else if (operation.kind == Kind::Text) {
        Show(operation.text);
      } else if (operation.kind == Kind::AtRightMargin) {
        MoveToMargin();
        Show(operation.text);
      } else if (operation.kind != Kind::RecordLine) {
        Line(operation.text, /* error */ operation.kind == Kind::ErrorLine);
      }
      break;
  }
  Record(lines, operation);
  EndOperation();
}

std::string CConsoleWriter::LogLines(const Operation& operation) {
  using Kind = Operation::Kind;
  switch (operation.kind) {
    case Kind::Text: return AsLogLines(operation.text);
    case Kind::Line: return AsLogLines(operation.text);
    case Kind::ErrorLine:
    case Kind::RecordLine: return AsLogLines(kErrorMark + operation.text);
    case Kind::AtRightMargin:
    case Kind::Progress:
    case Kind::BeginTitle:
    case Kind::EndTitle: break;
  }
  return std::string();
}

// The one hook of the log file: what a redirected output gets, stamped with the time at which
// the operation came.
void CConsoleWriter::Record(const std::string& lines, const Operation& operation) {
  if (operation.stamped && m_record.IsOpen() && !lines.empty()) {
    m_recordPending += StampLines(lines, operation.stamp);
  }
  if (operation.endsLog) {
    FlushRecord();
    m_record.End(WString());
  }
}

void CConsoleWriter::FlushRecord() {
  if (m_recordPending.empty()) return;
  platform::SystemError error;
  const bool written = m_record.Append(std::exchange(m_recordPending, {}), error);
  if (written) return;
  // Said once: the file is given up, and the run goes on with the console or the log.
  const WString failure = CannotWriteLogText(m_record.Path(), error);
  if (m_pDevice->IsConsole()) {
    Line(failure, /* error */ true);
  } else {
    Redirect(AsLogLines(kErrorMark + failure));
  }
}

bool CConsoleWriter::OpenLogFile(const WString& path, WString& failure) {
  const auto lock = LockOperation();
  return m_record.Open(path, failure);
}

void CConsoleWriter::EndOperation() {
  if (m_batches != 0) return;
  FlushRecord();
  m_pDevice->Flush();
}

void CConsoleWriter::Redirect(const std::string& utf8Lines) {
  if (m_batches == 0) {
    m_pDevice->WriteRedirected(utf8Lines);
  } else {
    m_redirected += utf8Lines;
  }
}

bool CConsoleWriter::IsConsole() const { return m_pDevice->IsConsole(); }

bool CConsoleWriter::EndsLine() {
  // Whatever was queued is drawn first, by whichever thread draws; the answer is then the
  // drawing's own.
  Drain();
  return m_endsLine.load();
}

void CConsoleWriter::Show(const WString& text) {
  m_pDevice->WriteText(text);
  // An empty text leaves the cursor where it was.
  if (!text.empty()) m_endsLine = text.back() == u'\n';
}

void CConsoleWriter::WriteText(WString text) {
  Submit({Operation::Kind::Text, std::move(text), 0, false, {}});
}

void CConsoleWriter::WriteAtRightMargin(WString text) {
  Submit({Operation::Kind::AtRightMargin, std::move(text), 0, false, {}});
}

void CConsoleWriter::WriteLine(WString text) {
  Submit({Operation::Kind::Line, std::move(text), 0, false, {}});
}

void CConsoleWriter::WriteErrorLine(WString text) {
  Submit({Operation::Kind::ErrorLine, std::move(text), 0, false, {}});
}

void CConsoleWriter::WriteProgress(int percent) {
  Submit({Operation::Kind::Progress, WString(), percent, false, {}});
}

void CConsoleWriter::WriteRecordLine(WString text, bool last) {
  Submit({Operation::Kind::RecordLine, std::move(text), 0, last, {}});
}

void CConsoleWriter::MoveToMargin() {
  platform::ConsoleBufferInfo info;
  if (m_pDevice->GetBufferInfo(info)) {
    // The column comes from the buffer's width, not from the window's; a buffer narrower than
    // five columns gives a negative column, which the console refuses.
    const auto column = static_cast<int16_t>(info.width - 5);
    m_pDevice->SetCursorPosition(column, info.cursorRow);
    // The cursor now stands in the margin, even if nothing is written there.
    m_endsLine = false;
  }
}

void CConsoleWriter::Line(const WString& text, bool error) {
  MoveToMargin();
  Show(kMarginBlanks);
  Show((error ? kErrorPrefix : kLinePrefix) + text);
}

void CConsoleWriter::Progress(int percent) {
  if (!m_pDevice->IsConsole()) return;
  MoveToMargin();
  Show(PercentText(percent));
}

void CConsoleWriter::ShowPercentInTitle(int percent) {
  if (!m_titleShown) return;
  m_hasPercent = true;
  m_titlePercent = percent;
  ShowTitle();
}

void CConsoleWriter::ShowTitle() {
  const WString title =
      m_hasPercent ? u"[" + text::FromInt(m_titlePercent) + u"%] " + m_titleText : m_titleText;
  if (title == m_lastTitle) return;
  m_pDevice->SetTitle(title);
  m_lastTitle = title;
}

void CConsoleWriter::BeginTitle(WString title) {
  Submit({Operation::Kind::BeginTitle, std::move(title), 0, false, {}});
}

void CConsoleWriter::EndTitle() { Submit({Operation::Kind::EndTitle, WString(), 0, false, {}}); }

void CConsoleWriter::BeginTitleNow(const WString& title) {
  if (!m_pDevice->IsConsole() || m_titleShown) return;
  m_pDevice->SaveTitle();
  m_titleShown = true;
  m_titleText = title;
  m_hasPercent = false;
  m_lastTitle.clear();
  ShowTitle();
}

void CConsoleWriter::EndTitleNow() {
  if (!m_titleShown) return;
  m_pDevice->RestoreTitle();
  m_titleShown = false;
}
