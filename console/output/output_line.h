#pragma once

// What the run says, as the writer's front takes it and hands it to every place that records
// the run (the sinks): one operation, whole, with who said it and when. Each sink turns it into
// its own form: the console draws lines and a percentage at the margin, a redirected output
// writes plain lines, the log file writes lines led by the time.

#include <cstdint>

#include "base/text.h"
#include "platform/local_time.h"

// Who said a line and what it is. The sinks format by it: the helper's own lines carry the
// "-- " mark, the converter's do not, and a sink that knows priorities ranks by it.
enum class LineKind : uint8_t {
  Plain,               // the banner, the usage and help texts
  ConverterOperation,  // what the converter reports it is doing
  ConverterError,      // an error text of the converter's
  HelperError,         // a failure of the helper's own: the run's result depends on it
  HelperWarning,       // something the run goes on without: an ignored setting, a lost log file
  Notice,              // a fact of the run: its first and last lines, its limits, a stop
};

// The helper's own lines are marked, so that nobody takes them for the converter's.
inline bool IsHelperLine(LineKind kind) {
  return kind == LineKind::HelperError || kind == LineKind::HelperWarning ||
         kind == LineKind::Notice;
}

struct OutputOp {
  enum class What : uint8_t {
    Text,           // text at the cursor (the banner, the help)
    AtRightMargin,  // text from the margin column of the cursor's row
    Line,           // a line, on a console as well as in the record
    RecordLine,     // a line of the record alone: a console does not show it
    Progress,       // a percentage at the margin
    BeginTitle,     // the console's title shows the run
    EndTitle,       // the console's title as it was
    // Events of the run that are no lines: the service manager hears of them, every other
    // sink lets them pass.
    ConverterStarted,  // the converter runs
    StopBegun,         // a stop has begun: a request, or a limit
  };
  What what = What::Text;
  LineKind kind = LineKind::Plain;
  WString text;
  int percent = 0;
  // The last line of the record: the log file ends behind it.
  bool endsRecord = false;
  // When it was said, stamped by the front as it came (not as a sink gets to it, so that a
  // stalled console shifts no time); set only while a sink needs it.
  bool stamped = false;
  platform::LocalTime time;
};
