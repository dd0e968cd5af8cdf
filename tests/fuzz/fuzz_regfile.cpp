// The registry-export file reader, on any bytes: it never crashes, what it reports always fits
// the buffer it was given, and a value it refuses for a byte that is not UTF-8 names a line of
// the file and holds no data.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/reg_file.h"
#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const struct {
    const char16_t* key;
    const char16_t* value;
    uint32_t buffer;
  } reads[] = {
      {u"Software\\Corvantic\\Quellmarsh\\Common\\", u"HomeDir", kHomeDirBufferChars * 2},
      {u"Software\\Corvantic\\Quellmarsh\\SessionManager\\", u"HideCommandLineWindow",
       kHideWindowBufferBytes},
      {u"A", u"", 16},
      {u"Software\\Corvantic\\Quellmarsh\\SessionManager\\Sessions\\Z\u00fcrich", u"MaxRunSeconds",
       kLimitBufferBytes},
  };
  for (const auto& read : reads) {
    const registry::RegistryValue value =
        regfile::ReadValue(bytes, read.key, read.value, read.buffer);
    if (value.status == registry::RegistryStatus::Ok && value.data.size() > read.buffer) abort();
    if (value.status != registry::RegistryStatus::Ok && !value.data.empty()) abort();
    if ((value.status == registry::RegistryStatus::NotUtf8) != (value.line != 0)) abort();
    const WString home = HomeDirFromValue(value);
    if (home.size() >= kHomeDirBufferChars) abort();
    (void)HideWindowFromValue(value);
  }
  return 0;
}
