#include "platform/system_text.h"

#include <windows.h>

#include <cstring>

#include "wide.h"

namespace platform {

WString SystemText(uint32_t error) {
  wchar_t* buffer = nullptr;
  // Some system texts hold inserts such as "%1" (a file that is no program, one built for
  // another machine); without the flag there are no arguments to fill them, and no text at all.
  ::FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS,
      /* lpSource */ nullptr, error, /* dwLanguageId */ 0, reinterpret_cast<LPWSTR>(&buffer),
      /* nSize */ 0, /* Arguments */ nullptr);
  if (buffer == nullptr) return WString();
  WString text = FromWide(buffer);
  ::LocalFree(buffer);
  return text;
}

WString SystemText(const SystemError& error) {
  if (error.source == SystemError::Source::Runtime) {
    return text::FromUtf8(std::strerror(static_cast<int>(error.code)));
  }
  return SystemText(error.code);
}

}  // namespace platform
