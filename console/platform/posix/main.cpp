#include <csignal>
#include <string>
#include <vector>

#include "app.h"

int main(int argc, char** argv) {
  // A log reader that goes away must not kill the helper while its converter runs on; writes
  // to a closed pipe then just fail.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<WString> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(text::FromUtf8(argv[i]));
  return ConsoleMain(arguments);
}
