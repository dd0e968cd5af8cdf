// From a received buffer to the console: the message text, the three tags, the progress number
// and the console layout, on a screen of a width that the input chooses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../unit/screen_model.h"
#include "output/console_writer.h"
#include "platform/common/following_console.h"
#include "session/protocol.h"

namespace {

constexpr int kHeight = 6;

// A screen that holds the writer to the one place it may move the cursor to: the margin column,
// the width less five, on the row the cursor stands on. The writer works that place out afresh
// from the screen's own state on every call, so any other place is the writer's fault.
class MarginScreen : public ScreenModel {
 public:
  MarginScreen(int width, int height) : ScreenModel(width, height), m_width(width) {}
  void SetCursorPosition(int16_t column, int16_t row) override {
    if (column != m_width - 5 || row != CursorY()) abort();
    ScreenModel::SetCursorPosition(column, row);
  }

 private:
  int m_width;
};

bool HasCursorMove(const WString& text) {
  return text.find(u'\r') != WString::npos || text.find(u'\n') != WString::npos;
}

// A line starts a row of its own at the first column: a text that is shorter than the row and
// moves the cursor nowhere itself stands there whole, with the cursor right behind it.
void WriteLineAndCheck(MarginScreen& screen, CConsoleWriter& writer, const WString& text,
                       int width) {
  writer.WriteLine(text);
  if (HasCursorMove(text) || text.size() >= static_cast<size_t>(width)) return;
  if (screen.CursorX() != static_cast<int>(text.size())) abort();
  if (screen.Cells(screen.CursorY(), 0, static_cast<int>(text.size())) != text) abort();
}

// A percentage stands at the margin of the cursor's row and leaves the line's text alone: every
// cell left of the margin column is as it was. One of up to four characters ends inside the row,
// so the cursor stays on it, right behind the percentage. Gives the percentage's text.
WString WriteProgressAndCheck(MarginScreen& screen, CConsoleWriter& writer, int percent,
                              int width) {
  const int row = screen.CursorY();
  const WString before = screen.Row(row);
  writer.WriteProgress(percent);
  const WString shown = text::FromInt(percent) + u"%";
  if (width < 5 || shown.size() > 4) return shown;
  const int margin = width - 5;
  if (screen.CursorY() != row) abort();
  if (screen.CursorX() != margin + static_cast<int>(shown.size())) abort();
  if (screen.Cells(row, 0, margin) != before.substr(0, static_cast<size_t>(margin))) abort();
  if (screen.Cells(row, margin, static_cast<int>(shown.size())) != shown) abort();
  return shown;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int width = 1 + data[0] % 100;
  MarginScreen screen(width, kHeight);
  CConsoleWriter writer(screen);

  const WString message = protocol::MessageText(data + 1, size - 1);
  // The text never reaches past the bytes delivered, nor past a NUL.
  if (message.size() > (size - 1) / 2) abort();
  if (message.find(u'\0') != WString::npos) abort();

  const protocol::StatusReport report = protocol::ParseStatusMessage(message);
  if (report.operation.size() > message.size() || report.error.size() > message.size()) abort();
  if (!report.operation.empty()) WriteLineAndCheck(screen, writer, report.operation, width);
  if (!report.error.empty()) WriteLineAndCheck(screen, writer, report.error, width);
  WString shown;
  if (report.hasProgress) shown = WriteProgressAndCheck(screen, writer, report.progress, width);

  // The same message in a batch, through the console that follows its own cursor, leaves the
  // same screen.
  ScreenModel followed(width, kHeight);
  platform::FollowingConsole follower(followed);
  CConsoleWriter batchWriter(follower);
  {
    CConsoleWriter::Batch batch(batchWriter);
    if (!report.operation.empty()) batchWriter.WriteLine(report.operation);
    if (!report.error.empty()) batchWriter.WriteLine(report.error);
    if (report.hasProgress) batchWriter.WriteProgress(report.progress);
  }
  for (int y = 0; y < kHeight; ++y) {
    if (followed.Row(y) != screen.Row(y)) abort();
  }
  if (followed.CursorX() != screen.CursorX() || followed.CursorY() != screen.CursorY()) abort();

  // The next line wipes a percentage of up to four characters off the row it stood on, which is
  // then the row above the new line's, scrolled up or not.
  if (report.hasProgress && width >= 5 && shown.size() <= 4) {
    WriteLineAndCheck(screen, writer, u"", width);
    if (screen.CursorY() < 1) abort();
    if (screen.Cells(screen.CursorY() - 1, width - 5, 4) != u"    ") abort();
  }
  return 0;
}
