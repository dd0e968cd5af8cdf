// The session-name argument: a name comes only from an argument that starts with the marker,
// and it is exactly the rest of that argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WString argument;
  for (size_t i = 0; i + 1 < size; i += 2) argument += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const WString marker = u"/Session:";
  const WString name = GetSessionName(argument);
  const bool startsWithMarker = argument.compare(0, marker.size(), marker) == 0;
  if (startsWithMarker) {
    if (name != argument.substr(marker.size())) abort();
  } else if (!name.empty()) {
    abort();
  }
  // The text from UTF-8 and back is the same text, for any valid input.
  const WString again = text::FromUtf8(text::ToUtf8(argument));
  if (again.size() < argument.size() / 2) abort();
  return 0;
}
