// The converter's entry point on Windows: its arguments as the C runtime splits the wide
// command line, and that command line itself.

#include <windows.h>

#include <string>
#include <vector>

#include "platform/os.h"
#include "utf.h"

namespace {

std::string Narrow(const wchar_t* text) {
  return converter::Utf16ToUtf8(reinterpret_cast<const char16_t*>(text));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  // First, so that a benchmark sees when the program itself began to run.
  const int64_t started = converter::os::WallClockNanoseconds();
  std::vector<std::string> arguments;
  arguments.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) arguments.push_back(Narrow(argv[i]));
  converter::Run(arguments, Narrow(::GetCommandLineW()), started);
}
