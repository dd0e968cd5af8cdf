#include "system_text.h"

#include "wide.h"

namespace platform {

WString SystemText(DWORD error) {
  wchar_t* buffer = nullptr;
  ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                   /* lpSource */ nullptr, error, /* dwLanguageId */ 0,
                   reinterpret_cast<LPWSTR>(&buffer), /* nSize */ 0, /* Arguments */ nullptr);
  if (buffer == nullptr) return WString();
  WString text = FromWide(buffer);
  ::LocalFree(buffer);
  return text;
}

}  // namespace platform
