/*
 * Passes the program's UTF-16 arguments, its name included, to ConsoleMain without converting
 * them.
 */
#include <vector>

#include "app.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<WString> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.emplace_back(reinterpret_cast<const char16_t*>(argv[i]));
  return ConsoleMain(arguments);
}
