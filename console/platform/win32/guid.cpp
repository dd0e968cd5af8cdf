#include "platform/guid.h"

#include <objbase.h>
#include <windows.h>

#include "wide.h"

namespace platform {

bool CreateGuidText(WString& text, SystemError& error) {
  GUID guid;
  const HRESULT made = ::CoCreateGuid(&guid);
  if (made != S_OK) {
    // The system's text for the failure; a code of the system's own comes wrapped in one.
    error.code =
        HRESULT_FACILITY(made) == FACILITY_WIN32 ? HRESULT_CODE(made) : static_cast<uint32_t>(made);
    return false;
  }
  wchar_t buffer[256] = {};
  if (::StringFromGUID2(guid, buffer, 256) == 0) {
    error.code = ERROR_INSUFFICIENT_BUFFER;
    return false;
  }
  text = FromWide(buffer);
  return true;
}

}  // namespace platform
