#include "platform/environment.h"

#include <windows.h>

#include <vector>

#include "wide.h"

namespace platform {

bool EnvironmentValue(const WString& name, WString& value) {
  if (name.empty() || name.find(u'=') != WString::npos || name.find(u'\0') != WString::npos) {
    return false;
  }
  // The size a value needs can change between two calls, so the read is tried until it fits.
  std::vector<wchar_t> buffer(256);
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD got =
        ::GetEnvironmentVariableW(Wide(name), buffer.data(), static_cast<DWORD>(buffer.size()));
    if (got == 0) {
      // An empty value is set all the same.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return false;
      value.clear();
      return true;
    }
    if (got < buffer.size()) {
      value = FromWide(buffer.data());
      return true;
    }
    buffer.resize(got);
  }
}

}  // namespace platform
