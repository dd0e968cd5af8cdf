#pragma once

// wchar_t is UTF-16 on Windows, so the helper's texts pass to the system as they are.

#include "base/text.h"

namespace platform {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "wchar_t holds UTF-16 on Windows");

inline const wchar_t* Wide(const WString& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}
inline wchar_t* Wide(WString& text) { return reinterpret_cast<wchar_t*>(&text[0]); }
inline WString FromWide(const wchar_t* text) {
  return WString(reinterpret_cast<const char16_t*>(text));
}

}  // namespace platform
