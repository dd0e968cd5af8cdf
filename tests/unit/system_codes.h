#pragma once

// The system's error codes and texts as the tests expect them, read without the helper's code.

#include <cstdint>
#include <cstring>
#include <string>

#include "base/text.h"

#ifdef _WIN32
#include <windows.h>
#endif

// The code that a case expects on this build: an errno value natively, a Windows error code on
// Windows. The other build's name is never looked at, so it need not exist here.
#ifdef _WIN32
#define CODE_ON_THIS_BUILD(native, windows) static_cast<uint32_t>(windows)
#else
#define CODE_ON_THIS_BUILD(native, windows) static_cast<uint32_t>(native)
#endif
// A case that this build does not have.
constexpr uint32_t kNotOnThisBuild = 0;

// The system's own text for a code, read here without the helper's code: what a failure line
// must carry after its prefix.
inline std::string SystemReason(uint32_t code) {
#ifdef _WIN32
  wchar_t* buffer = nullptr;
  ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<LPWSTR>(&buffer), 0, nullptr);
  if (buffer == nullptr) return std::string();
  const std::string reason = text::ToUtf8(WString(reinterpret_cast<const char16_t*>(buffer)));
  ::LocalFree(buffer);
  return reason;
#else
  return std::strerror(static_cast<int>(code));
#endif
}
