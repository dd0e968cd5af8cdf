// Quoting and splitting as a round trip: any session name, put on the converter's command line
// and split again by the C runtime's rules, comes back whole as the one value of /Session:.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/command_line.h"
#include "session/converter_session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WString name;
  for (size_t i = 0; i + 1 < size; i += 2)
    name += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const WString line =
      CConverterSession::BuildCommandLine(u"C:\\Program Files\\Conv\\", u"Tavrenwick", name,
                                          u"\\\\.\\pipe\\{X}_Command", u"\\\\.\\pipe\\{X}_Status");
  const std::vector<WString> args = command_line::Split(line);
  if (args.size() != 4) abort();
  if (args[1] != u"/Session:" + name) abort();
  if (args[2] != u"/Pipe_Command:\\\\.\\pipe\\{X}_Command") abort();
  if (args[3] != u"/Pipe_Status:\\\\.\\pipe\\{X}_Status") abort();
  // Splitting any text at all must not fail either.
  (void)command_line::Split(name);
  return 0;
}
