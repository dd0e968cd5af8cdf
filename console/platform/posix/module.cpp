#include "platform/module.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace platform {

namespace {

struct StringEntry {
  unsigned id;
  const char16_t* text;
};

const StringEntry kStringTable[] = {
#include "string_table.inc"
};

// Only its address matters: a non-null handle, which LoadStringResource insists on.
int g_moduleToken = 0;

}  // namespace

const bool kWindowsIntroduction = false;

ModuleHandle GetOwnModule() { return &g_moduleToken; }

WString GetProcessCommandLine() {
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  for (char& c : raw) {
    // The kernel ends each argument with a NUL, so "a\0b\0" becomes "a b " and the loop below
    // trims the end.
    if (c == '\0') c = ' ';
  }
  while (!raw.empty() && raw.back() == ' ') raw.pop_back();
  return text::FromUtf8(raw);
}

bool LoadStringResource(ModuleHandle module, unsigned id, WString& textOut) {
  if (module == nullptr) return false;
  for (const StringEntry& entry : kStringTable) {
    if (entry.id == id) {
      textOut = entry.text;
      return true;
    }
  }
  return false;
}

void PrintToStandardOutput(const WString& textIn) {
  std::fputs(text::ToUtf8(textIn).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace platform
