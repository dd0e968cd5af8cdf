// From a received buffer to the console: the message text, the three tags, the progress number
// and the console layout, on a screen of a width that the input chooses.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "../unit/screen_model.h"
#include "output/console_writer.h"
#include "platform/following_console.h"
#include "session/protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int width = 1 + data[0] % 100;
  ScreenModel screen(width, 6);
  CConsoleWriter writer(screen);

  const WString message = protocol::MessageText(data + 1, size - 1);
  // The text never reaches past the bytes delivered, nor past a NUL.
  if (message.size() > (size - 1) / 2) abort();
  if (message.find(u'\0') != WString::npos) abort();

  const protocol::StatusReport report = protocol::ParseStatusMessage(message);
  if (report.operation.size() > message.size() || report.error.size() > message.size()) abort();
  if (!report.operation.empty()) writer.WriteLine(report.operation);
  if (!report.error.empty()) writer.WriteLine(report.error);
  if (report.hasProgress) writer.WriteProgress(report.progress);

  // The same message in a batch, through the console that follows its own cursor, leaves the
  // same screen.
  ScreenModel followed(width, 6);
  platform::FollowingConsole follower(followed);
  CConsoleWriter batchWriter(follower);
  {
    CConsoleWriter::Batch batch(batchWriter);
    if (!report.operation.empty()) batchWriter.WriteLine(report.operation);
    if (!report.error.empty()) batchWriter.WriteLine(report.error);
    if (report.hasProgress) batchWriter.WriteProgress(report.progress);
  }
  for (int y = 0; y < 6; ++y) {
    if (followed.Row(y) != screen.Row(y)) abort();
  }
  if (followed.CursorX() != screen.CursorX() || followed.CursorY() != screen.CursorY()) abort();

  if (screen.CursorX() < 0 || screen.CursorX() >= width || screen.CursorY() < 0 || screen.CursorY() >= 6) {
    abort();
  }
  return 0;
}
