#include "platform/guid.h"

#include <objbase.h>
#include <windows.h>

#include "wide.h"

namespace platform {

bool CreateGuidText(WString& text) {
  GUID guid;
  if (::CoCreateGuid(&guid) != S_OK) return false;
  wchar_t buffer[256] = {};
  if (::StringFromGUID2(guid, buffer, 256) == 0) return false;
  text = FromWide(buffer);
  return true;
}

}  // namespace platform
