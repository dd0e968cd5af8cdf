// The session-name argument: a name comes only from an argument that starts with the marker,
// and it is exactly the rest of that argument. The name then travels to the converter: quoted by
// the helper's rules on the converter's command line and split again by the C runtime's, it must
// come back whole, and the converter must find the same name in its argument.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "app.h"
#include "base/command_line.h"

namespace {

bool IsHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The text as it comes back from UTF-8: the same, but for each surrogate without its other half,
// which no UTF-8 can hold and which becomes U+FFFD.
WString AsUtf8CanHoldIt(const WString& text) {
  WString out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (IsHighSurrogate(unit) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      out += unit;
      out += text[++i];
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
      out += static_cast<char16_t>(0xFFFD);
    } else {
      out += unit;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  WString argument;
  for (size_t i = 0; i + 1 < size; i += 2)
    argument += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
  const WString marker = u"/Session:";
  const WString name = GetSessionName(argument);
  const bool startsWithMarker = argument.compare(0, marker.size(), marker) == 0;
  if (startsWithMarker) {
    if (name != argument.substr(marker.size())) abort();
  } else if (!name.empty()) {
    abort();
  }

  // Any text may be a session name: the one the argument gave, or else the argument itself.
  const WString session = startsWithMarker ? name : argument;
  const std::vector<WString> args =
      command_line::Split(u"Tavrenwick.exe " + marker + command_line::QuoteArgument(session));
  if (args.size() != 2) abort();
  if (args[1] != marker + session) abort();
  if (GetSessionName(args[1]) != session) abort();

  // A native converter gets the name as UTF-8: every character that UTF-8 can hold comes back.
  if (text::FromUtf8(text::ToUtf8(session)) != AsUtf8CanHoldIt(session)) abort();
  return 0;
}
