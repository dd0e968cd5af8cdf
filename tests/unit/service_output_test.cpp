// What a service manager gets of a run: the journal's priority in front of each redirected line
// (ConsoleSink::JournalLines), and the service manager's sink (NotifySink) with its status text,
// its pace and the events it passes on, on a test clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "output/console_sink.h"
#include "output/notify_sink.h"
#include "output/output_line.h"
#include "platform/service_manager.h"

namespace {

using What = OutputOp::What;

OutputOp Op(What what, LineKind kind, const WString& text, bool last = false) {
  OutputOp operation;
  operation.what = what;
  operation.kind = kind;
  operation.text = text;
  operation.endsRecord = last;
  return operation;
}

OutputOp ProgressOp(int percent) {
  OutputOp operation = Op(What::Progress, LineKind::ConverterOperation, WString());
  operation.percent = percent;
  return operation;
}

struct JournalCase {
  const char* name;
  OutputOp operation;
  std::string lines;
};

TEST(JournalLines, EveryPhysicalLineHasThePriorityOfItsKind) {
  const JournalCase cases[] = {
      {"banner", Op(What::Text, LineKind::Plain, u"Tavrenwick\r\nhelper\r\n"),
       "<6>Tavrenwick\n<6>helper\n"},
      {"operation", Op(What::Line, LineKind::ConverterOperation, u"Copying"), "<6>Copying\n"},
      {"converter error, continued",
       Op(What::Line, LineKind::ConverterError, u"Row 7\nrefused\r\nby\rthe target"),
       "<3>Row 7\n<3>refused\n<3>by\n<3>the target\n"},
      {"helper error", Op(What::Line, LineKind::HelperError, u"Error x"), "<3>-- Error x\n"},
      {"warning", Op(What::Line, LineKind::HelperWarning, u"Ignored y"), "<4>-- Ignored y\n"},
      {"notice", Op(What::Line, LineKind::Notice, u"Stop requested"), "<5>-- Stop requested\n"},
      {"record line", Op(What::RecordLine, LineKind::Notice, u"Exit code 0", true),
       "<5>-- Exit code 0\n"},
      {"empty line", Op(What::Line, LineKind::ConverterOperation, u""), "<6>\n"},
      {"percentage", ProgressOp(42), ""},
      {"an event", Op(What::ConverterStarted, LineKind::Plain, u""), ""},
  };
  for (const JournalCase& row : cases) {
    EXPECT_EQ(ConsoleSink::JournalLines(row.operation), row.lines) << row.name;
    // Nothing but the prefixes: the same lines as a redirected output gets.
    std::string plain = ConsoleSink::JournalLines(row.operation);
    for (const char* prefix : {"<3>", "<4>", "<5>", "<6>"}) {
      for (size_t at = plain.find(prefix); at != std::string::npos; at = plain.find(prefix)) {
        plain.erase(at, 3);
      }
    }
    EXPECT_EQ(plain, ConsoleSink::LogLines(row.operation)) << row.name;
  }
}

struct StatusCase {
  const char* name;
  WString text;
  std::string status;
};

TEST(NotifyStatusText, OneLineWithoutControlsCutOnACharactersBoundary) {
  const WString a1023(1023, u'a');
  const WString a1022(1022, u'a');
  const StatusCase cases[] = {
      {"plain", u"42% Copying", "42% Copying"},
      {"line breaks become one blank", u"Evil\r\nREADY=1", "Evil READY=1"},
      {"a lone CR", u"a\rb", "a b"},
      {"tab and escape", u"a\t\x1b[31mb", "a [31mb"},
      {"C1 control and DEL", u"a\u0085b\u007Fc", "a b c"},
      {"exactly the limit", WString(1024, u'x'), std::string(1024, 'x')},
      {"two-byte character across the limit", a1023 + u"\u00E9", std::string(1023, 'a')},
      {"three-byte character across the limit", a1022 + u"\u20AC", std::string(1022, 'a')},
      {"four-byte character across the limit", a1022 + u"\U0001F600", std::string(1022, 'a')},
      {"a character that ends on the limit", a1022 + u"\u00E9",
       std::string(1022, 'a') + "\xC3\xA9"},
  };
  for (const StatusCase& row : cases) {
    const std::string status = NotifySink::StatusText(row.text);
    EXPECT_EQ(status, row.status) << row.name;
    EXPECT_LE(status.size(), NotifySink::kStatusBytes) << row.name;
  }
}

class FakeNotifier final : public platform::ServiceNotifier {
 public:
  explicit FakeNotifier(std::vector<std::string>& sent) : m_sent(sent) {}
  void Send(const std::string& utf8Message) override { m_sent.push_back(utf8Message); }

 private:
  std::vector<std::string>& m_sent;
};

class NotifySinkTest : public ::testing::Test {
 protected:
  using Clock = NotifySink::Clock;

  NotifySinkTest() : sink(std::make_unique<FakeNotifier>(sent), [this] { return now; }) {}

  void Draw(std::vector<OutputOp> operations) { sink.Draw(operations); }
  void After(std::chrono::milliseconds span) { now += span; }
  // Calls the sink as its queue's thread would, once it is due.
  void CallIfDue() {
    if (sink.DueAt() <= now) sink.Due();
  }

  std::vector<std::string> sent;
  Clock::time_point now = Clock::time_point() + std::chrono::hours(1);
  NotifySink sink;
};

TEST_F(NotifySinkTest, StatusAtMostOnceASecondAndTheLastOneAtTheEnd) {
  Draw({Op(What::ConverterStarted, LineKind::Plain, u""),
        Op(What::Line, LineKind::ConverterOperation, u"Copying table Orders"), ProgressOp(42)});
  EXPECT_EQ(sent, (std::vector<std::string>{"READY=1", "STATUS=42% Copying table Orders"}));
  EXPECT_EQ(sink.DueAt(), Clock::time_point::max());

  After(std::chrono::milliseconds(300));
  Draw({ProgressOp(43)});
  Draw({Op(What::Line, LineKind::ConverterOperation, u"Copying table Items")});
  EXPECT_EQ(sent.size(), 2u);
  // Held back until a second after the last one.
  EXPECT_EQ(sink.DueAt(), now + std::chrono::milliseconds(700));
  After(std::chrono::milliseconds(699));
  CallIfDue();
  EXPECT_EQ(sent.size(), 2u);
  After(std::chrono::milliseconds(1));
  CallIfDue();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], "STATUS=43% Copying table Items");

  // Events are never held back, and come before the status of their batch.
  After(std::chrono::milliseconds(100));
  Draw({Op(What::StopBegun, LineKind::Plain, u""),
        Op(What::Line, LineKind::Notice, u"Stop requested: the converter has 20 seconds.")});
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[3], "STOPPING=1");
  // The last state goes at the end, however soon.
  After(std::chrono::milliseconds(100));
  Draw({Op(What::RecordLine, LineKind::Notice, u"Exit code 0 after 0:00:01.", true)});
  EXPECT_EQ(sent.size(), 4u);
  sink.Finish();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[4], "STATUS=-- Exit code 0 after 0:00:01.");
  sink.Finish();
  EXPECT_EQ(sent.size(), 5u);
}

TEST_F(NotifySinkTest, WhatMakesTheStatus) {
  // A warning, a record line that is not the last and the banner are not the run's state.
  Draw({Op(What::Text, LineKind::Plain, u"Tavrenwick command line helper.\r\n"),
        Op(What::RecordLine, LineKind::Notice, u"Limits: 0:00:05 in all."),
        Op(What::Line, LineKind::HelperWarning, u"Ignored MaxQuietSeconds")});
  EXPECT_TRUE(sent.empty());
  // A percentage alone shows as one.
  Draw({ProgressOp(5)});
  EXPECT_EQ(sent, (std::vector<std::string>{"STATUS=5%"}));
  After(std::chrono::seconds(1));
  // A converter's error text is its last line, as an operation is.
  Draw({Op(What::Line, LineKind::ConverterError, u"Row 7 refused")});
  EXPECT_EQ(sent.back(), "STATUS=5% Row 7 refused");
  After(std::chrono::seconds(1));
  Draw({Op(What::Line, LineKind::HelperError,
           u"Time limit of 5 seconds reached: stopping the converter.")});
  EXPECT_EQ(sent.back(), "STATUS=-- Time limit of 5 seconds reached: stopping the converter.");
  // A percentage after the helper's line leaves it where it is; the same status twice is one.
  After(std::chrono::seconds(1));
  Draw({ProgressOp(80)});
  EXPECT_EQ(sent.size(), 3u);
  After(std::chrono::seconds(1));
  Draw({Op(What::Line, LineKind::ConverterOperation, u"Closing")});
  EXPECT_EQ(sent.back(), "STATUS=80% Closing");
  EXPECT_EQ(sent.size(), 4u);
}

}  // namespace
