// From a received buffer to the console: the message text, the three tags, the progress number
// and the console layout, on a screen of a width that the input chooses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "../unit/screen_model.h"
#include "output/console_writer.h"
#include "platform/common/following_console.h"
#include "session/protocol.h"

namespace {

constexpr int kHeight = 6;
// How many of the input's bytes become messages of their own after the first one.
constexpr size_t kFollowingMessages = 6;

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

// Shows the report, then one message for each of the bytes given: alone, or each taken in a
// frame as the listener takes it. The clock stands still, so the first message is drawn at once
// and the rest wait for the last frame, which the end of the run draws.
void ShowMessages(ScreenModel& screen, bool framed, bool following,
                  const protocol::StatusReport& report, const uint8_t* more, size_t count) {
  platform::FollowingConsole follower(screen);
  CConsoleWriter writer(following ? static_cast<platform::ConsoleDevice&>(follower) : screen,
                        [] { return CConsoleWriter::Clock::time_point(); });
  for (size_t i = 0; i <= count; ++i) {
    std::unique_ptr<CConsoleWriter::Frame> frame;
    if (framed) frame = std::make_unique<CConsoleWriter::Frame>(writer);
    if (i == 0) {
      if (!report.operation.empty()) writer.WriteLine(report.operation);
      if (!report.error.empty()) writer.WriteLine(report.error);
      if (report.hasProgress) writer.WriteProgress(report.progress);
      continue;
    }
    const uint8_t b = more[i - 1];
    switch (b % 4) {
      case 0: writer.WriteLine(u"L" + text::FromInt(b)); break;
      case 1: writer.WriteErrorLine(u""); break;
      default: writer.WriteProgress(static_cast<int8_t>(b) * ((b & 4) != 0 ? 1 : 13));
    }
  }
  writer.DrawWaiting();
}

bool SameScreen(const ScreenModel& a, const ScreenModel& b) {
  for (int y = 0; y < kHeight; ++y) {
    const std::u16string rowA = a.Row(y);
    const std::u16string rowB = b.Row(y);
    if (rowA.size() != rowB.size() ||
        std::memcmp(rowA.data(), rowB.data(), rowA.size() * sizeof(char16_t)) != 0) {
      return false;
    }
  }
  return a.CursorX() == b.CursorX() && a.CursorY() == b.CursorY();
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

  // The same message in frames, followed by more messages that the input chooses (lines, and
  // percentages of every length, some of which the frame folds into one), directly and
  // through the console that follows its cursor: the screen a frame leaves is the one that
  // showing each message alone leaves.
  const uint8_t* more = data + 1;
  const size_t moreCount = size - 1 < kFollowingMessages ? size - 1 : kFollowingMessages;
  ScreenModel alone(width, kHeight);
  ShowMessages(alone, /* framed */ false, /* following */ false, report, more, moreCount);
  for (const bool following : {false, true}) {
    ScreenModel framed(width, kHeight);
    ShowMessages(framed, /* framed */ true, following, report, more, moreCount);
    if (!SameScreen(framed, alone)) abort();
  }

  // The next line wipes a percentage of up to four characters off the row it stood on, which is
  // then the row above the new line's, scrolled up or not.
  if (report.hasProgress && width >= 5 && shown.size() <= 4) {
    WriteLineAndCheck(screen, writer, u"", width);
    if (screen.CursorY() < 1) abort();
    if (screen.Cells(screen.CursorY() - 1, width - 5, 4) != u"    ") abort();
  }
  return 0;
}
