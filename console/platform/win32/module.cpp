#include "platform/module.h"

#include <windows.h>

#include <cstdio>

#include "wide.h"

namespace platform {

ModuleHandle GetOwnModule() { return ::GetModuleHandleW(nullptr); }

WString GetProcessCommandLine() { return FromWide(::GetCommandLineW()); }

bool LoadStringResource(ModuleHandle module, unsigned id, WString& text) {
  // With a buffer size of 0 the call hands back a pointer into the string table itself, so a
  // string of any length loads whole.
  const wchar_t* resource = nullptr;
  const int length =
      ::LoadStringW(static_cast<HINSTANCE>(module), id, reinterpret_cast<LPWSTR>(&resource), 0);
  if (length <= 0 || resource == nullptr) return false;
  text.assign(reinterpret_cast<const char16_t*>(resource), static_cast<size_t>(length));
  return true;
}

void PrintToStandardOutput(const WString& text) {
  std::wprintf(L"%ls", Wide(text));
  std::fflush(stdout);
}

}  // namespace platform
