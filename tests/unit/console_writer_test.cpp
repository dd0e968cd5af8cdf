#include "console_writer.h"

#include <gtest/gtest.h>

#include "app.h"
#include "screen_model.h"

namespace {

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
  EXPECT_EQ(screen.Row(1), Blanks(80)) << "one empty row stays between the banner and the first line";
  EXPECT_EQ(screen.Row(2), u"Copying Orders" + Blanks(80 - 14)) << "the next line wipes the percentage";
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
  EXPECT_EQ(log.log,
            "Tavrenwick command line helper.\n"
            "Invalid arguments.\n"
            "\n"
            "Usage: \n"
            "  Tavrenwick_Cons.exe /Session:\"Session Name\"\n"
            "Copying Orders\n"
            "Table missing\n"
            "-- Error connecting to converter.\n"
            "Gr\xC3\xBC\xC3\x9F" "e \xE6\x97\xA5\xE6\x9C\xAC\n");
  EXPECT_EQ(log.consoleCalls, 0) << "nothing is sent to a console that is not there";
}

TEST(RedirectedOutput, SystemTextWithItsOwnLineEndGivesOneLine) {
  LogModel log;
  CConsoleWriter writer(log);
  writer.WriteErrorLine(u"Error creating process: The system cannot find the file specified.\r\n");
  EXPECT_EQ(log.log, "-- Error creating process: The system cannot find the file specified.\n");
}

}  // namespace
