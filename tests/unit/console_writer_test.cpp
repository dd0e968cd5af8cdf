#include "output/console_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "helper_texts.h"
#include "platform/common/following_console.h"
#include "screen_model.h"

namespace {

using namespace std::chrono_literals;

std::u16string Blanks(size_t n) { return std::u16string(n, u' '); }

// The banner as the program prints it.
void PrintBanner(CConsoleWriter& writer) { PrintMessage(writer, IDS_BANNER); }

TEST(ConsoleLayout, EightyColumnExample) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  PrintBanner(writer);
  writer.WriteLine(u"Copying Orders");
  writer.WriteProgress(42);
  EXPECT_EQ(screen.Cells(2, 75, 4), u"42% ");
  writer.WriteProgress(100);
  EXPECT_EQ(screen.Cells(2, 75, 4), u"100%");
  EXPECT_EQ(screen.CursorX(), 79);
  EXPECT_EQ(screen.CursorY(), 2);
  writer.WriteLine(u"Copying Customers");

  EXPECT_EQ(screen.Row(0), u"Tavrenwick command line helper." + Blanks(80 - 31));
  EXPECT_EQ(screen.Row(1), Blanks(80))
      << "one empty row stays between the banner and the first line";
  EXPECT_EQ(screen.Row(2), u"Copying Orders" + Blanks(80 - 14))
      << "the next line wipes the percentage";
  EXPECT_EQ(screen.Row(3), u"Copying Customers" + Blanks(80 - 17));
  EXPECT_EQ(screen.CursorY(), 3);
  EXPECT_EQ(screen.CursorX(), 17) << "no line break follows the text";
}

TEST(ConsoleLayout, ShorterPercentageLeavesTheTailOfALongerOne) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  writer.WriteLine(u"x");
  writer.WriteProgress(100);
  writer.WriteProgress(5);
  EXPECT_EQ(screen.Cells(1, 75, 4), u"5%0%");
}

TEST(ConsoleLayout, ProgressBeforeAnyLineShowsBelowTheBannerAndIsWiped) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  PrintBanner(writer);
  writer.WriteProgress(7);
  EXPECT_EQ(screen.Cells(1, 75, 4), u"7%  ");
  writer.WriteLine(u"First");
  EXPECT_EQ(screen.Row(1), Blanks(80));
  EXPECT_EQ(screen.Row(2).substr(0, 5), u"First");
}

TEST(ConsoleLayout, BufferExactlyFiveColumnsWide) {
  ScreenModel screen(5, 10);
  CConsoleWriter writer(screen);
  writer.WriteLine(u"ab");
  writer.WriteProgress(42);
  EXPECT_EQ(screen.Row(1), u"42%  ") << "the margin is column 0";
}

TEST(ConsoleLayout, BufferNarrowerThanFiveColumnsWritesAtTheCursor) {
  ScreenModel screen(4, 10);
  CConsoleWriter writer(screen);
  writer.WriteText(u"ab");
  writer.WriteProgress(7);
  EXPECT_EQ(screen.Row(0), u"ab7%");
}

TEST(ConsoleLayout, LineThatFillsItsRowSendsPercentagesToTheNextRow) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  const std::u16string full(80, u'=');
  writer.WriteLine(full);
  EXPECT_EQ(screen.CursorY(), 2);
  EXPECT_EQ(screen.CursorX(), 0);
  writer.WriteProgress(42);
  EXPECT_EQ(screen.Row(1), full);
  EXPECT_EQ(screen.Cells(2, 75, 4), u"42% ");
}

TEST(ConsoleLayout, LongPercentageReachesTheLastColumnAndIsNotWiped) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  writer.WriteLine(u"x");
  writer.WriteProgress(1000);
  EXPECT_EQ(screen.Cells(1, 75, 5), u"1000%");
  EXPECT_EQ(screen.CursorY(), 2) << "the console wrapped after the last column";
  writer.WriteLine(u"y");
  EXPECT_EQ(screen.Cells(1, 75, 5), u"1000%");
  EXPECT_EQ(screen.Row(3).substr(0, 1), u"y");
}

TEST(ConsoleLayout, EmptyErrorTextLeavesTheMarkAlone) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  writer.WriteErrorLine(u"");
  EXPECT_EQ(screen.Row(1), u"-- " + Blanks(77));
  writer.WriteErrorLine(u"Error connecting to converter.");
  EXPECT_EQ(screen.Row(2).substr(0, 33), u"-- Error connecting to converter.");
}

TEST(ConsoleLayout, TextWithLineBreaksMovesTheMargin) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  writer.WriteLine(u"one\r\ntwo");
  writer.WriteProgress(3);
  EXPECT_EQ(screen.Row(1).substr(0, 3), u"one");
  EXPECT_EQ(screen.Row(2).substr(0, 3), u"two");
  EXPECT_EQ(screen.Cells(2, 75, 2), u"3%");
}

TEST(RedirectedOutput, EveryTextBecomesLinesAndThePercentageIsLeftOut) {
  LogModel log;
  CConsoleWriter writer(log);
  PrintMessage(writer, IDS_BANNER);
  PrintMessage(writer, IDS_USAGE);
  writer.WriteLine(u"Copying Orders");
  writer.WriteProgress(42);
  writer.WriteLine(u"Table missing");
  writer.WriteErrorLine(u"Error connecting to converter.");
  writer.WriteLine(u"Gr\u00fc\u00dfe \u65e5\u672c");
  std::string usage;
  for (const std::string& line : expected::Lines(expected::kUsageTemplate)) usage += line + "\n";
  EXPECT_EQ(log.log, "Tavrenwick command line helper.\n" + usage +
                         "Copying Orders\n"
                         "Table missing\n"
                         "-- Error connecting to converter.\n"
                         "Gr\xC3\xBC\xC3\x9F"
                         "e \xE6\x97\xA5\xE6\x9C\xAC\n");
  EXPECT_EQ(log.consoleCalls, 0) << "nothing is sent to a console that is not there";
}

TEST(RedirectedOutput, SystemTextWithItsOwnLineEndGivesOneLine) {
  LogModel log;
  CConsoleWriter writer(log);
  writer.WriteErrorLine(u"Error creating process: The system cannot find the file specified.\r\n");
  EXPECT_EQ(log.log, "-- Error creating process: The system cannot find the file specified.\n");
}

// ---- Batches, and the console that follows its own cursor ----

// One thing the writer is asked to do.
struct Step {
  enum Kind { Text, Line, Error, Progress } kind;
  std::u16string text;
  int percent = 0;
};

Step TextStep(std::u16string text) { return {Step::Text, std::move(text), 0}; }
Step LineStep(std::u16string text) { return {Step::Line, std::move(text), 0}; }
Step ErrorStep(std::u16string text) { return {Step::Error, std::move(text), 0}; }
Step ProgressStep(int percent) { return {Step::Progress, u"", percent}; }

void Play(CConsoleWriter& writer, const Step& step) {
  switch (step.kind) {
    case Step::Text: writer.WriteText(step.text); break;
    case Step::Line: writer.WriteLine(step.text); break;
    case Step::Error: writer.WriteErrorLine(step.text); break;
    case Step::Progress: writer.WriteProgress(step.percent); break;
  }
}

// The steps in batches of the given size; 1 is operation by operation.
void PlayInBatches(CConsoleWriter& writer, const std::vector<Step>& steps, size_t batchSize) {
  for (size_t i = 0; i < steps.size(); i += batchSize) {
    CConsoleWriter::Batch batch(writer);
    for (size_t j = i; j < steps.size() && j < i + batchSize; ++j) Play(writer, steps[j]);
  }
}

// Fills every cell of the screen with '#' and puts the cursor back at the top, as a console
// that shows an earlier program's output: nothing on it is known to be blank.
void FillWithOldOutput(ScreenModel& screen, int width, int height) {
  for (int y = 0; y < height; ++y) {
    screen.SetCursorPosition(0, static_cast<int16_t>(y));
    screen.WriteText(std::u16string(static_cast<size_t>(width - 1), u'#'));
  }
  screen.SetCursorPosition(0, 0);
}

// Everything the screen shows: its rows, then the cursor.
std::vector<std::u16string> Shown(const ScreenModel& screen, int height) {
  std::vector<std::u16string> shown;
  for (int y = 0; y < height; ++y) shown.push_back(screen.Row(y));
  shown.push_back(u"cursor " + text::FromInt(screen.CursorX()) + u"," +
                  text::FromInt(screen.CursorY()));
  return shown;
}

struct LayoutCase {
  const char* name;
  int width;
  int height;
  bool oldOutput;
  std::vector<Step> steps;
};

std::vector<LayoutCase> LayoutCases() {
  const std::u16string banner = u"Tavrenwick command line helper.\r\n";
  std::vector<Step> scrolling;
  for (int i = 0; i < 40; ++i) {
    scrolling.push_back(LineStep(u"Row block " + text::FromInt(i)));
    scrolling.push_back(ProgressStep(i * 3));
    // Lines that wrap, and some that end within the margin.
    if (i % 7 == 0)
      scrolling.push_back(LineStep(std::u16string(static_cast<size_t>(55 + i), u'w')));
    if (i % 9 == 0) scrolling.push_back(LineStep(std::u16string(37, u'm')));
  }
  // One row a case: name, width, height, redirected, steps.
  // clang-format off
  return {
      {"the eighty-column example", 80, 25, false,
       {TextStep(banner), LineStep(u"Copying Orders"), ProgressStep(42), ProgressStep(100),
        LineStep(u"Copying Customers")}},
      {"a shorter percentage over a longer one", 80, 25, false,
       {LineStep(u"x"), ProgressStep(100), ProgressStep(5), LineStep(u"y"), ProgressStep(7)}},
      {"progress before any line", 80, 25, false,
       {TextStep(banner), ProgressStep(7), LineStep(u"First"), ProgressStep(8)}},
      {"a buffer five columns wide", 5, 10, false,
       {LineStep(u"ab"), ProgressStep(42), LineStep(u"cd"), ProgressStep(1)}},
      {"a buffer four columns wide", 4, 10, false,
       {TextStep(u"ab"), ProgressStep(7), LineStep(u"x"), ProgressStep(8)}},
      {"lines that fill their row", 80, 25, false,
       {LineStep(std::u16string(80, u'=')), ProgressStep(42), LineStep(std::u16string(75, u'-')),
        ProgressStep(43), LineStep(std::u16string(76, u'+')), ProgressStep(44), LineStep(u"end")}},
      {"percentages that reach the last column", 80, 25, false,
       {LineStep(u"x"), ProgressStep(1000), LineStep(u"y"), ProgressStep(-100), ProgressStep(5)}},
      {"error lines", 80, 25, false,
       {ErrorStep(u""), ProgressStep(3), ErrorStep(u"Error connecting to converter.")}},
      {"texts with line breaks", 80, 25, false,
       {LineStep(u"one\r\ntwo"), ProgressStep(3), LineStep(u"three\nfour"), LineStep(u"five\rsix"),
        ProgressStep(4)}},
      {"texts the console may draw or move in its own way", 80, 25, false,
       {LineStep(u"Gr\u00fc\u00dfe \u65e5\u672c"), ProgressStep(50), LineStep(u"tab\there"),
        ProgressStep(7), LineStep(u"bell\a and back\b"), ProgressStep(8), LineStep(u"plain")}},
      {"scrolling at the bottom of the buffer", 40, 6, false, scrolling},
      {"a screen full of old output", 40, 8, true, scrolling},
  };
  // clang-format on
}

// The screen of the case drawn operation by operation, each on its own.
void PlayOneByOne(ScreenModel& expected, const LayoutCase& c) {
  if (c.oldOutput) FillWithOldOutput(expected, c.width, c.height);
  CConsoleWriter writer(expected);
  for (const Step& step : c.steps) Play(writer, step);
}

TEST(ConsoleBatch, GivesTheSameScreenAsOperationByOperation) {
  for (const LayoutCase& c : LayoutCases()) {
    ScreenModel expected(c.width, c.height);
    PlayOneByOne(expected, c);
    for (const bool following : {false, true}) {
      for (const size_t batchSize : {size_t{1}, size_t{3}, c.steps.size()}) {
        ScreenModel screen(c.width, c.height);
        if (c.oldOutput) FillWithOldOutput(screen, c.width, c.height);
        platform::FollowingConsole follower(screen);
        CConsoleWriter writer(following ? static_cast<platform::ConsoleDevice&>(follower) : screen);
        PlayInBatches(writer, c.steps, batchSize);
        EXPECT_EQ(Shown(screen, c.height), Shown(expected, c.height))
            << c.name << (following ? ", following the cursor" : "") << ", batches of "
            << batchSize;
      }
    }
  }
}

// A screen that counts the calls it is given, as a Windows console host would get them.
class CountingScreen : public ScreenModel {
 public:
  using ScreenModel::ScreenModel;
  void WriteText(const WString& text) override {
    ++writes;
    ScreenModel::WriteText(text);
  }
  bool GetBufferInfo(platform::ConsoleBufferInfo& info) override {
    ++infoReads;
    return ScreenModel::GetBufferInfo(info);
  }
  void SetCursorPosition(int16_t column, int16_t row) override {
    ++moves;
    ScreenModel::SetCursorPosition(column, row);
  }
  int writes = 0;
  int infoReads = 0;
  int moves = 0;
};

TEST(ConsoleBatch, FollowingConsoleReadsTheBufferOnceAndMovesOnlyBackToTheMargin) {
  // The console has scrolled: new rows come in blank at the bottom.
  CountingScreen screen(80, 25);
  platform::FollowingConsole follower(screen);
  CConsoleWriter writer(follower);
  for (int i = 0; i < 30; ++i) writer.WriteLine(u"Earlier line");
  screen.writes = screen.infoReads = screen.moves = 0;

  const int messages = 20;
  {
    CConsoleWriter::Batch batch(writer);
    for (int i = 0; i < messages; ++i) {
      writer.WriteLine(u"Row block " + text::FromInt(i));
      writer.WriteProgress(i);
    }
  }
  EXPECT_EQ(screen.infoReads, 1) << "the buffer information is read once a batch";
  // A percentage goes to the margin of a fresh row over blanks; only the move back from behind
  // it to the margin for the next line's blanks needs the console.
  EXPECT_LE(screen.moves, messages) << "at most one cursor move a message";
  EXPECT_LE(screen.writes, messages + 1) << "at most one write a message";
  EXPECT_EQ(screen.Cells(24, 75, 4), u"19% ");
  EXPECT_EQ(screen.Row(24).substr(0, 12), u"Row block 19");
}

TEST(ConsoleBatch, RedirectedLinesOfABatchGoOutInOneWrite) {
  LogModel log;
  CConsoleWriter writer(log);
  {
    CConsoleWriter::Batch batch(writer);
    writer.WriteLine(u"one");
    writer.WriteProgress(5);
    writer.WriteLine(u"two");
    writer.WriteErrorLine(u"three");
    EXPECT_EQ(log.writes, 0) << "nothing goes out before the batch ends";
  }
  EXPECT_EQ(log.writes, 1);
  EXPECT_EQ(log.log, "one\ntwo\n-- three\n");
  writer.WriteLine(u"alone");
  EXPECT_EQ(log.writes, 2) << "outside a batch a line goes out at once";
}

// A console that keeps what is done to its title, as "save", "set <title>" and "restore".
class TitleLog : public platform::ConsoleDevice {
 public:
  explicit TitleLog(bool console) : m_console(console) {}
  bool IsConsole() const override { return m_console; }
  void WriteText(const WString&) override {}
  bool GetBufferInfo(platform::ConsoleBufferInfo& info) override {
    info.width = 80;
    return true;
  }
  void SetCursorPosition(int16_t, int16_t) override {}
  void WriteRedirected(const std::string&) override {}
  void SaveTitle() override { calls.push_back("save"); }
  void SetTitle(const WString& title) override { calls.push_back("set " + text::ToUtf8(title)); }
  void RestoreTitle() override { calls.push_back("restore"); }

  std::vector<std::string> calls;

 private:
  bool m_console;
};

void RunWithTitle(CConsoleWriter& writer) {
  writer.BeginTitle(u"Tavrenwick_Cons: Nightly Orders");
  writer.WriteLine(u"Working");
  writer.WriteProgress(5);
  writer.WriteProgress(5);
  writer.WriteLine(u"Copying");
  writer.WriteProgress(42);
  writer.EndTitle();
}

// The title is set only when its text changes, always with the last percentage, and the old
// one is put back at the end.
TEST(ConsoleTitle, SetOnlyWhenItChangesAndPutBackAtTheEnd) {
  TitleLog device(/* console */ true);
  CConsoleWriter writer(device);
  RunWithTitle(writer);
  EXPECT_EQ(device.calls,
            (std::vector<std::string>{"save", "set Tavrenwick_Cons: Nightly Orders",
                                      "set [5%] Tavrenwick_Cons: Nightly Orders",
                                      "set [42%] Tavrenwick_Cons: Nightly Orders", "restore"}));
}

TEST(ConsoleTitle, RedirectedOutputHasNoTitle) {
  TitleLog device(/* console */ false);
  CConsoleWriter writer(device);
  RunWithTitle(writer);
  EXPECT_EQ(device.calls, std::vector<std::string>{});
}

// The Windows console is reached through the device that follows its cursor; the title must
// pass through it to the console.
TEST(ConsoleTitle, ReachesTheConsoleThroughTheFollowingDevice) {
  TitleLog inner(/* console */ true);
  platform::FollowingConsole following(inner);
  CConsoleWriter writer(following);
  RunWithTitle(writer);
  EXPECT_EQ(inner.calls.size(), 5u);
  EXPECT_EQ(inner.calls.back(), "restore");
}

}  // namespace

// ---- Frames ----

// A clock that moves only when the case moves it.
struct TestClock {
  CConsoleWriter::Clock::time_point now{std::chrono::seconds(1000)};
  std::function<CConsoleWriter::Clock::time_point()> Function() {
    return [this] { return now; };
  }
  void Advance(std::chrono::milliseconds by) { now += by; }
};

// A screen that keeps every text it is given and counts the drawings (one flush each).
class RecordingScreen : public ScreenModel {
 public:
  using ScreenModel::ScreenModel;
  void WriteText(const WString& text) override {
    texts.push_back(text::ToUtf8(text));
    ScreenModel::WriteText(text);
  }
  void Flush() override { ++drawings; }
  void SetTitle(const WString& title) override { titles.push_back(text::ToUtf8(title)); }
  size_t Count(const std::string& text) const {
    return static_cast<size_t>(std::count(texts.begin(), texts.end(), text));
  }
  std::vector<std::string> texts;
  std::vector<std::string> titles;
  int drawings = 0;
};

// One message as the listener takes it: its operations inside a frame.
void TakeInFrame(CConsoleWriter& writer, const std::vector<Step>& message) {
  CConsoleWriter::Frame frame(writer);
  for (const Step& step : message) Play(writer, step);
}

TEST(ConsoleFrame, MessageAfterAQuietSpellIsDrawnAtOnce) {
  TestClock clock;
  RecordingScreen screen(80, 25);
  CConsoleWriter writer(screen, clock.Function());
  // The very first message, and one after a pause of exactly a frame, and a longer one.
  for (const auto pause : {0ms, CConsoleWriter::kFrameLength, 1000ms}) {
    clock.Advance(pause);
    const int before = screen.drawings;
    TakeInFrame(writer, {LineStep(u"Copying Orders"), ProgressStep(42)});
    EXPECT_EQ(screen.drawings, before + 1) << "after a pause of " << pause.count() << " ms";
    EXPECT_EQ(screen.Cells(screen.CursorY(), 0, 14), u"Copying Orders");
    EXPECT_EQ(screen.Cells(screen.CursorY(), 75, 3), u"42%");
    EXPECT_EQ(writer.DrawDue(), CConsoleWriter::kNothingWaits);
  }
}

TEST(ConsoleFrame, BurstIsDrawnTogetherWhenItsFrameIsDueInOrder) {
  TestClock clock;
  RecordingScreen screen(80, 25);
  CConsoleWriter writer(screen, clock.Function());
  TakeInFrame(writer, {LineStep(u"Row block 0")});
  ASSERT_EQ(screen.drawings, 1);
  const std::vector<std::u16string> before = Shown(screen, 25);

  std::vector<Step> burst;
  for (int i = 1; i <= 30; ++i) {
    clock.Advance(1ms);
    const std::vector<Step> message = {LineStep(u"Row block " + text::FromInt(i)), ProgressStep(i)};
    TakeInFrame(writer, message);
    burst.insert(burst.end(), message.begin(), message.end());
  }
  EXPECT_EQ(screen.drawings, 1) << "nothing is drawn while the frame is recent";
  EXPECT_EQ(Shown(screen, 25), before);
  EXPECT_EQ(writer.DrawDue(), 20u) << "30 of the frame's 50 ms have gone";
  clock.Advance(19ms);
  EXPECT_EQ(writer.DrawDue(), 1u);
  EXPECT_EQ(screen.drawings, 1);
  clock.Advance(1ms);
  EXPECT_EQ(writer.DrawDue(), CConsoleWriter::kNothingWaits);
  EXPECT_EQ(screen.drawings, 2) << "the burst is drawn in one drawing";

  ScreenModel expected(80, 25);
  {
    CConsoleWriter alone(expected);
    alone.WriteLine(u"Row block 0");
    for (const Step& step : burst) Play(alone, step);
  }
  EXPECT_EQ(Shown(screen, 25), Shown(expected, 25));

  // The next frame is counted from the end of that drawing.
  clock.Advance(10ms);
  TakeInFrame(writer, {LineStep(u"late")});
  EXPECT_EQ(screen.drawings, 2);
  EXPECT_EQ(writer.DrawDue(), 40u);
}

// Whatever ends the run, what waits is drawn before anything that comes after it, and before
// the writer goes.
TEST(ConsoleFrame, WhatWaitsIsDrawnOnEveryWayOut) {
  struct WayOut {
    const char* name;
    std::function<void(CConsoleWriter&)> act;
    std::vector<std::string> after;  // what the way out shows itself
    bool drawsAtOnce;                // or only as the writer goes
  };
  const std::vector<WayOut> ways = {
      {"the listener's end", [](CConsoleWriter& w) { w.DrawWaiting(); }, {}, true},
      {"a line of the helper's own, from another thread",
       [](CConsoleWriter& w) { std::thread([&w] { w.WriteErrorLine(u"Stopped."); }).join(); },
       {"-- Stopped."},
       true},
      {"the end of the title", [](CConsoleWriter& w) { w.EndTitle(); }, {}, true},
      {"the writer's end", [](CConsoleWriter&) {}, {}, false},
  };
  for (const WayOut& way : ways) {
    for (const bool console : {true, false}) {
      TestClock clock;
      RecordingScreen screen(80, 25);
      LogModel log;
      std::string shownLog;
      {
        CConsoleWriter writer(console ? static_cast<platform::ConsoleDevice&>(screen) : log,
                              clock.Function());
        TakeInFrame(writer, {LineStep(u"first")});
        clock.Advance(5ms);
        TakeInFrame(writer, {LineStep(u"second"), ProgressStep(99)});
        TakeInFrame(writer, {ErrorStep(u"third")});
        ASSERT_EQ(writer.DrawDue(), 45u) << way.name;
        way.act(writer);
        if (way.drawsAtOnce) {
          EXPECT_EQ(writer.DrawDue(), CConsoleWriter::kNothingWaits) << way.name;
        }
      }
      if (console) {
        EXPECT_EQ(screen.Row(2).substr(0, 6), u"second") << way.name;
        EXPECT_EQ(screen.Row(3).substr(0, 8), u"-- third") << way.name;
        if (!way.after.empty()) {
          EXPECT_EQ(screen.texts.back(), "\r\n" + way.after[0]) << way.name;
        }
      } else {
        std::string expected = "first\nsecond\n-- third\n";
        for (const std::string& line : way.after) expected += line + "\n";
        EXPECT_EQ(log.log, expected) << way.name << ", redirected";
      }
    }
  }
}

TEST(ConsoleFrame, PercentageIsDrawnOnceAFrame) {
  TestClock clock;
  RecordingScreen screen(80, 25);
  CConsoleWriter writer(screen, clock.Function());
  writer.BeginTitle(u"Tavrenwick_Cons: Orders");
  TakeInFrame(writer, {LineStep(u"Copying")});
  screen.texts.clear();
  screen.titles.clear();
  for (int percent = 1; percent <= 60; ++percent) {
    clock.Advance(std::chrono::milliseconds(percent % 2));
    TakeInFrame(writer, {ProgressStep(percent)});
  }
  clock.Advance(CConsoleWriter::kFrameLength);
  writer.DrawDue();
  EXPECT_EQ(screen.texts, std::vector<std::string>{"60%"});
  EXPECT_EQ(screen.titles, std::vector<std::string>{"[60%] Tavrenwick_Cons: Orders"});

  // Each message a line and a percentage: the next line wipes every percentage but the last,
  // so only that one is drawn.
  clock.Advance(CConsoleWriter::kFrameLength);
  TakeInFrame(writer, {LineStep(u"Row block 0"), ProgressStep(0)});
  screen.texts.clear();
  for (int i = 1; i <= 10; ++i) {
    TakeInFrame(writer, {LineStep(u"Row block " + text::FromInt(i)), ProgressStep(i * 10)});
  }
  clock.Advance(CConsoleWriter::kFrameLength);
  writer.DrawDue();
  size_t percentages = 0;
  for (const std::string& text : screen.texts) percentages += text.back() == '%' ? 1 : 0;
  EXPECT_EQ(percentages, 1u);
  EXPECT_EQ(screen.Count("100%"), 1u);
  EXPECT_EQ(screen.Cells(screen.CursorY(), 75, 4), u"100%");
}

// A shorter percentage leaves the tail of a longer one; a frame that draws only the last one
// must leave that tail as well, and the cursor behind the last one.
TEST(ConsoleFrame, FoldedPercentagesLeaveWhatEachInTurnLeaves) {
  const std::vector<std::vector<int>> runs = {{100, 5}, {5, 100},  {100, 42, 7}, {-99, 3},
                                              {12, 12}, {1000, 5}, {5, -1000, 7}};
  for (const std::vector<int>& run : runs) {
    std::vector<Step> steps = {LineStep(u"x")};
    for (const int percent : run) steps.push_back(ProgressStep(percent));
    ScreenModel expected(80, 25);
    {
      CConsoleWriter alone(expected);
      for (const Step& step : steps) Play(alone, step);
    }
    TestClock clock;
    ScreenModel screen(80, 25);
    {
      CConsoleWriter writer(screen, clock.Function());
      for (const Step& step : steps) TakeInFrame(writer, {step});
    }
    EXPECT_EQ(Shown(screen, 25), Shown(expected, 25)) << "first " << run.front();
  }
}

// A frame leaves the screen that drawing each operation in turn leaves, in every layout, held
// back whole (a clock that never moves) or in frames of a few messages, directly or through
// the console that follows its own cursor.
TEST(ConsoleFrame, GivesTheSameScreenAsOperationByOperation) {
  for (const LayoutCase& c : LayoutCases()) {
    ScreenModel expected(c.width, c.height);
    PlayOneByOne(expected, c);
    for (const bool following : {false, true}) {
      for (const int everyNth : {0, 3}) {
        ScreenModel screen(c.width, c.height);
        if (c.oldOutput) FillWithOldOutput(screen, c.width, c.height);
        platform::FollowingConsole follower(screen);
        TestClock clock;
        {
          CConsoleWriter writer(
              following ? static_cast<platform::ConsoleDevice&>(follower) : screen,
              clock.Function());
          // The first frame is drawn at once; the rest wait for the clock.
          for (size_t i = 0; i < c.steps.size(); ++i) {
            TakeInFrame(writer, {c.steps[i]});
            if (everyNth != 0 && i % static_cast<size_t>(everyNth) == 0) {
              clock.Advance(CConsoleWriter::kFrameLength);
              writer.DrawDue();
            }
          }
          writer.DrawWaiting();
        }
        EXPECT_EQ(Shown(screen, c.height), Shown(expected, c.height))
            << c.name << (following ? ", following the cursor" : "")
            << (everyNth == 0 ? ", one frame" : ", frames of three");
      }
    }
  }
}

TEST(ConsoleFrame, RedirectedLinesOfAFrameGoOutInOneWriteInOrder) {
  TestClock clock;
  LogModel log;
  CConsoleWriter writer(log, clock.Function());
  TakeInFrame(writer, {LineStep(u"one")});
  EXPECT_EQ(log.writes, 1) << "after a quiet spell, at once";
  clock.Advance(1ms);
  TakeInFrame(writer, {LineStep(u"two"), ProgressStep(5)});
  TakeInFrame(writer, {ErrorStep(u"three")});
  EXPECT_EQ(log.writes, 1);
  clock.Advance(CConsoleWriter::kFrameLength);
  writer.DrawDue();
  EXPECT_EQ(log.writes, 2);
  EXPECT_EQ(log.log, "one\ntwo\n-- three\n");
}

// ---- The drawing thread ----

namespace {

// A log whose reader can stop taking anything, as a pipe whose reader does not read: a write
// then waits until the gate opens again. It tells how many writes are waiting at the gate.
class GatedLog : public platform::ConsoleDevice {
 public:
  bool IsConsole() const override { return false; }
  void WriteText(const WString&) override {}
  bool GetBufferInfo(platform::ConsoleBufferInfo&) override { return false; }
  void SetCursorPosition(int16_t, int16_t) override {}
  void WriteRedirected(const std::string& utf8Lines) override {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_blocked;
    m_changed.notify_all();
    m_changed.wait(lock, [this] { return m_open; });
    --m_blocked;
    m_log += utf8Lines;
  }

  void Close() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void Open() {
    {
      const std::lock_guard<std::mutex> lock(m_mutex);
      m_open = true;
    }
    m_changed.notify_all();
  }
  // Waits until a write waits at the closed gate.
  bool WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, 20s, [this] { return m_blocked > 0; });
  }
  std::string Log() {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_log;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  bool m_open = true;
  int m_blocked = 0;
  std::string m_log;
};

// A clock that a test moves by hand, which a drawing thread may read while it does.
struct SharedTestClock {
  std::atomic<int64_t> nanoseconds{int64_t{1000} * 1000 * 1000 * 1000};
  std::function<CConsoleWriter::Clock::time_point()> Function() {
    return [this] {
      return CConsoleWriter::Clock::time_point(std::chrono::nanoseconds(nanoseconds.load()));
    };
  }
  void Advance(CConsoleWriter& writer, std::chrono::milliseconds by) {
    nanoseconds += std::chrono::duration_cast<std::chrono::nanoseconds>(by).count();
    writer.ClockMoved();
  }
};

// Waits, for a generous while, until the log holds the text.
bool WaitForLog(GatedLog& log, const std::string& text) {
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (log.Log().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

void FramedLine(CConsoleWriter& writer, const WString& text) {
  CConsoleWriter::Frame frame(writer);
  writer.WriteLine(text);
}

// The drawing thread keeps the frames' pace on the writer's clock: a message after a quiet spell
// is drawn at once, the next one only once its frame is due, however long the test waits.
TEST(ConsoleDrawingThread, KeepsTheFramePaceOnItsClock) {
  SharedTestClock clock;
  GatedLog log;
  CConsoleWriter writer(log, clock.Function(), CConsoleWriter::Drawing::OwnThread);
  FramedLine(writer, u"first");
  ASSERT_TRUE(WaitForLog(log, "first\n"));
  clock.Advance(writer, 10ms);
  FramedLine(writer, u"second");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(log.Log(), "first\n") << "drawn before its frame was due";
  clock.Advance(writer, CConsoleWriter::kFrameLength - 10ms);
  EXPECT_TRUE(WaitForLog(log, "second\n")) << "not drawn once its frame was due";
}

// A request to draw what waits, made while nothing waits (what there was is being drawn), is
// not left standing: the next frame is still drawn only once it is complete.
TEST(ConsoleDrawingThread, RequestToDrawWhenNothingWaitsIsNotLeftStanding) {
  SharedTestClock clock;
  GatedLog log;
  CConsoleWriter writer(log, clock.Function(), CConsoleWriter::Drawing::OwnThread);
  log.Close();
  FramedLine(writer, u"first");
  ASSERT_TRUE(log.WaitUntilBlocked());
  // The drawing thread has taken "first" and waits at the device: nothing waits in the queue.
  writer.DrawWaiting();
  {
    CConsoleWriter::Frame frame(writer);
    writer.WriteLine(u"second");
    log.Open();
    ASSERT_TRUE(WaitForLog(log, "first\n"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.Log(), "first\n") << "drawn while its frame was still open";
  }
  clock.Advance(writer, CConsoleWriter::kFrameLength);
  EXPECT_TRUE(WaitForLog(log, "second\n"));
}

std::vector<std::string> LogLines(const std::string& log) {
  std::vector<std::string> lines;
  std::string line;
  for (const char c : log) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return lines;
}

// Lines of one kind in a log, in the order they stand there.
std::vector<std::string> LinesStartingWith(const std::string& log, const std::string& start) {
  std::vector<std::string> found;
  for (const std::string& line : LogLines(log)) {
    if (line.rfind(start, 0) == 0) found.push_back(line);
  }
  return found;
}

std::vector<std::string> Numbered(const std::string& start, int count) {
  std::vector<std::string> lines;
  for (int i = 0; i < count; ++i) lines.push_back(start + std::to_string(i));
  return lines;
}

// A line of a thread that has frames (the listener's) and one of a thread without (the
// worker's), each about a hundred bytes in the queue.
WString ListenerLine(int i) { return u"listener " + text::FromInt(i); }
WString WorkerLine(int i) { return u"worker " + text::FromInt(i); }

TEST(ConsoleDrawingThread, KeepsTheOrderOfEachThreadAndOfOneAfterTheOther) {
  LogModel log;
  {
    CConsoleWriter writer(log, CConsoleWriter::Clock::now, CConsoleWriter::Drawing::OwnThread);
    writer.WriteLine(u"first");
    std::thread listener([&writer] {
      for (int i = 0; i < 3000; ++i) {
        CConsoleWriter::Frame frame(writer);
        writer.WriteLine(ListenerLine(i));
        writer.WriteProgress(i % 101);
      }
    });
    std::thread worker([&writer] {
      for (int i = 0; i < 300; ++i) writer.WriteErrorLine(WorkerLine(i));
    });
    listener.join();
    worker.join();
    // Submitted after both threads have ended, so it comes after all of theirs.
    writer.WriteLine(u"last");
    writer.Drain();
    const std::vector<std::string> lines = LogLines(log.log);
    ASSERT_EQ(lines.size(), 3302u);
    EXPECT_EQ(lines.front(), "first");
    EXPECT_EQ(lines.back(), "last");
    EXPECT_EQ(LinesStartingWith(log.log, "listener "), Numbered("listener ", 3000));
    EXPECT_EQ(LinesStartingWith(log.log, "-- worker "), Numbered("-- worker ", 300));
  }
}

// A line submitted by one thread after another thread's line has been submitted comes after
// it, whether either has a frame open or not.
TEST(ConsoleDrawingThread, LineOfTheWorkerComesAfterWhatTheListenerTookBeforeIt) {
  GatedLog log;
  CConsoleWriter writer(log, CConsoleWriter::Clock::now, CConsoleWriter::Drawing::OwnThread);
  log.Close();
  writer.WriteLine(u"held");
  ASSERT_TRUE(log.WaitUntilBlocked());
  {
    CConsoleWriter::Frame frame(writer);
    writer.WriteLine(u"taken in a frame");
    std::thread([&writer] { writer.WriteErrorLine(u"stopping"); }).join();
    writer.WriteLine(u"taken after the stop");
  }
  log.Open();
  writer.Drain();
  EXPECT_EQ(log.Log(), "held\ntaken in a frame\n-- stopping\ntaken after the stop\n");
}

// Past the bound, the listener's frame waits for room while a thread without a frame queues on:
// with the reader stalled, the worker's lines are all taken at once and none is dropped.
TEST(ConsoleDrawingThread, PastTheBoundTheListenerWaitsAndTheWorkerDoesNot) {
  GatedLog log;
  CConsoleWriter writer(log, CConsoleWriter::Clock::now, CConsoleWriter::Drawing::OwnThread);
  log.Close();
  writer.WriteLine(u"held");
  ASSERT_TRUE(log.WaitUntilBlocked());

  // Three times the bound, which the worker queues without waiting for the stalled reader.
  const int workerLines = static_cast<int>(3 * CConsoleWriter::kQueueBytes / 100);
  std::thread([&writer, workerLines] {
    for (int i = 0; i < workerLines; ++i) writer.WriteErrorLine(WorkerLine(i));
  }).join();

  std::atomic<int> listenerTaken{0};
  const int listenerLines = 1000;
  std::thread listener([&] {
    for (int i = 0; i < listenerLines; ++i) {
      CConsoleWriter::Frame frame(writer);
      writer.WriteLine(ListenerLine(i));
      listenerTaken.store(i + 1);
    }
  });
  // The queue is past its bound already: the listener's first operation waits, and goes on
  // waiting while the reader takes nothing.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listenerTaken.load(), 0) << "the listener went on past the bound";

  log.Open();
  listener.join();
  writer.Drain();
  const std::string all = log.Log();
  EXPECT_EQ(LinesStartingWith(all, "-- worker "), Numbered("-- worker ", workerLines));
  EXPECT_EQ(LinesStartingWith(all, "listener "), Numbered("listener ", listenerLines));
  EXPECT_EQ(LogLines(all).size(), static_cast<size_t>(1 + workerLines + listenerLines));
}

// Whatever way the helper takes out, what was queued is drawn first: an explicit drain, the
// bounded drain of a closing console once the reader takes again, and the writer's end.
TEST(ConsoleDrawingThread, WhatIsQueuedIsDrawnOnEveryWayOut) {
  struct WayOut {
    const char* name;
    // A thread the way out leaves running is joined once the writer has gone.
    std::function<void(CConsoleWriter&, GatedLog&, std::thread&)> act;
  };
  const std::vector<WayOut> ways = {
      {"a drain",
       [](CConsoleWriter& w, GatedLog& log, std::thread&) {
         log.Open();
         w.Drain();
       }},
      {"a drain with a limit",
       [](CConsoleWriter& w, GatedLog& log, std::thread&) {
         EXPECT_FALSE(w.DrainFor(100ms)) << "drawn though the reader takes nothing";
         log.Open();
         EXPECT_TRUE(w.DrainFor(20000ms));
       }},
      {"the writer's end",
       [](CConsoleWriter&, GatedLog& log, std::thread& opener) {
         // The reader takes again only while the writer is already ending.
         opener = std::thread([&log] {
           std::this_thread::sleep_for(100ms);
           log.Open();
         });
       }},
  };
  for (const WayOut& way : ways) {
    GatedLog log;
    std::thread opener;
    {
      CConsoleWriter writer(log, CConsoleWriter::Clock::now, CConsoleWriter::Drawing::OwnThread);
      log.Close();
      writer.WriteLine(u"one");
      ASSERT_TRUE(log.WaitUntilBlocked()) << way.name;
      {
        // A burst of the listener's that waits for its frame behind the stalled drawing.
        CConsoleWriter::Frame frame(writer);
        writer.WriteLine(u"two");
        writer.WriteProgress(50);
        writer.WriteLine(u"three");
      }
      writer.WriteErrorLine(u"four");
      way.act(writer, log, opener);
    }
    if (opener.joinable()) opener.join();
    EXPECT_EQ(log.Log(), "one\ntwo\nthree\n-- four\n") << way.name;
  }
}

// The drawing thread keeps the frames: a burst of the listener's that comes while the last
// drawing is recent is drawn together, and the title shows its last percentage once.
TEST(ConsoleDrawingThread, DrawsABurstInOneFrameWithTheTitleOnce) {
  RecordingScreen screen(80, 25);
  CConsoleWriter writer(screen, CConsoleWriter::Clock::now, CConsoleWriter::Drawing::OwnThread);
  writer.BeginTitle(u"Tavrenwick_Cons: Orders");
  writer.WriteLine(u"start");
  writer.Drain();
  const int before = screen.drawings;
  {
    CConsoleWriter::Frame frame(writer);
    for (int i = 1; i <= 40; ++i) {
      writer.WriteLine(u"Row block " + text::FromInt(i));
      writer.WriteProgress(i);
    }
  }
  writer.Drain();
  EXPECT_EQ(screen.drawings, before + 1) << "one frame drew the burst";
  EXPECT_EQ(std::count(screen.titles.begin(), screen.titles.end(), "[40%] Tavrenwick_Cons: Orders"),
            1);
  EXPECT_EQ(screen.titles.back(), "[40%] Tavrenwick_Cons: Orders");
  EXPECT_EQ(screen.Cells(screen.CursorY(), 0, 12), u"Row block 40");
}

}  // namespace

namespace {

// ---- Whether the last text ended its line ----

struct EndsLineCase {
  const char* name;
  std::vector<Step> steps;
  bool endsLine;
};

TEST(ConsoleEndsLine, TellsWhetherTheLastTextEndedItsLine) {
  const std::u16string banner = u"Tavrenwick command line helper.\r\n";
  // clang-format off
  const EndsLineCase cases[] = {
      {"nothing written", {}, true},
      {"the banner", {TextStep(banner)}, true},
      {"a line after the banner", {TextStep(banner), LineStep(u"Copying Orders")}, false},
      {"a percentage behind a line", {LineStep(u"x"), ProgressStep(42)}, false},
      {"a percentage alone below the banner", {TextStep(banner), ProgressStep(42)}, false},
      {"an error line", {TextStep(banner), ErrorStep(u"Error connecting to converter.")}, false},
      {"an empty line", {LineStep(u"x"), LineStep(u"")}, true},
      {"a line whose text ends with a line break", {LineStep(u"x\r\n")}, true},
      {"an empty text after a line", {LineStep(u"x"), TextStep(u"")}, false},
      {"an empty text after the banner", {TextStep(banner), TextStep(u"")}, true},
      {"a text without a line break", {TextStep(banner), TextStep(u"abc")}, false},
  };
  // clang-format on
  for (const EndsLineCase& c : cases) {
    ScreenModel screen(80, 25);
    CConsoleWriter writer(screen);
    for (const Step& step : c.steps) Play(writer, step);
    EXPECT_EQ(writer.EndsLine(), c.endsLine) << c.name;
    // What it says is where the cursor stands: at the start of a row when the line ended.
    if (c.endsLine) {
      EXPECT_EQ(screen.CursorX(), 0) << c.name;
    } else {
      EXPECT_NE(screen.CursorX(), 0) << c.name;
    }
  }
}

TEST(ConsoleEndsLine, MarginWriteOfNothingStillLeavesTheStartOfTheRow) {
  ScreenModel screen(80, 25);
  CConsoleWriter writer(screen);
  writer.WriteText(u"Tavrenwick command line helper.\r\n");
  writer.WriteAtRightMargin(u"");
  EXPECT_EQ(screen.CursorX(), 75);
  EXPECT_FALSE(writer.EndsLine());
}

TEST(ConsoleEndsLine, DrawsWhatWaitsFirst) {
  TestClock clock;
  RecordingScreen screen(80, 25);
  CConsoleWriter writer(screen, clock.Function());
  TakeInFrame(writer, {TextStep(u"Tavrenwick command line helper.\r\n")});
  // Within the frame's length: the line waits for its frame.
  TakeInFrame(writer, {LineStep(u"Copying Orders")});
  ASSERT_EQ(screen.Count("\r\nCopying Orders"), 0u) << "the line should still wait";
  EXPECT_FALSE(writer.EndsLine());
  EXPECT_EQ(screen.Count("\r\nCopying Orders"), 1u);
}

TEST(ConsoleEndsLine, RedirectedLinesAlwaysEnd) {
  LogModel log;
  CConsoleWriter writer(log);
  writer.WriteLine(u"Copying Orders");
  writer.WriteProgress(42);
  EXPECT_TRUE(writer.EndsLine());
  EXPECT_EQ(log.consoleCalls, 0);
}

}  // namespace
