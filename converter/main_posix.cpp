// The converter's entry point natively.

#include <string>
#include <vector>

#include "platform/os.h"

int main(int argc, char** argv) {
  // First, so that a benchmark sees when the program itself began to run.
  const int64_t started = converter::os::WallClockNanoseconds();
  std::vector<std::string> arguments(argv, argv + argc);
  // The command line as the helper gave it is gone once it has been split; the arguments
  // joined by single spaces stand in for it.
  std::string commandLine;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) commandLine += ' ';
    commandLine += argv[i];
  }
  converter::Run(arguments, commandLine, started);
}
