#include "platform/guid.h"

#include <windows.h>
// After windows.h, whose types it uses.
#include <ntsecapi.h>

#include <cstdint>

#include "base/guid_text.h"

namespace platform {

bool CreateGuidText(WString& text, SystemError& error) {
  // The bytes come from the system's random number generator in advapi32, which the helper
  // imports for the registry anyway; the COM library, which would make the same kind of GUID,
  // takes a good part of the helper's start to load. The generator says only that it failed,
  // so the reason is the last error it left, if any.
  uint8_t bytes[16];
  ::SetLastError(ERROR_SUCCESS);
  if (::RtlGenRandom(bytes, sizeof bytes) == FALSE) {
    const DWORD reason = ::GetLastError();
    error.code = reason != ERROR_SUCCESS ? reason : static_cast<uint32_t>(ERROR_INTERNAL_ERROR);
    return false;
  }
  text = guid::ToText(guid::FromRandomBytes(bytes));
  return true;
}

}  // namespace platform
