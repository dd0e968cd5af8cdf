#include "platform/module.h"

#include <windows.h>

#include <cstdio>

#include "wide.h"

namespace platform {

const bool kWindowsIntroduction = true;

ModuleHandle GetOwnModule() { return ::GetModuleHandleW(nullptr); }

WString GetProcessCommandLine() { return FromWide(::GetCommandLineW()); }

bool LoadStringResource(ModuleHandle module, unsigned id, WString& text) {
  // The string table is read with kernel32's resource calls, the way user32's LoadStringW reads
  // it, so that the helper need not load the window service at start. The table is kept in
  // blocks of 16 strings: the low 16 bits of the id, over 16, plus 1, name the block, and its
  // low 4 bits the string in it. Each string is a count of UTF-16 units followed by the units;
  // a string that is not there has the count 0. The block is found in the language that
  // LoadStringW would take: FindResourceW searches as it does, from the neutral language.
  const HMODULE instance = static_cast<HMODULE>(module);
  const WORD number = LOWORD(id);
  const HRSRC found = ::FindResourceW(instance, MAKEINTRESOURCEW((number >> 4) + 1), RT_STRING);
  if (found == nullptr) return false;
  // The block lies in the mapped image; there is nothing to free.
  const HGLOBAL loaded = ::LoadResource(instance, found);
  if (loaded == nullptr) return false;
  const auto* block = static_cast<const char16_t*>(::LockResource(loaded));
  const size_t units = ::SizeofResource(instance, found) / sizeof(char16_t);
  if (block == nullptr) return false;
  // Every count is checked against the size of the block, so a damaged table ends the search
  // instead of sending it past the block's end.
  size_t at = 0;
  for (unsigned entry = number & 0x0Fu;; --entry) {
    if (at >= units) return false;
    const size_t length = block[at];
    if (length > units - at - 1) return false;
    if (entry == 0) {
      if (length == 0) return false;
      text.assign(block + at + 1, length);
      return true;
    }
    at += 1 + length;
  }
}

void PrintToStandardOutput(const WString& text) {
  std::wprintf(L"%ls", Wide(text));
  std::fflush(stdout);
}

}  // namespace platform
