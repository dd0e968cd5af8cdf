/*
 * Replaces control characters with '?', in UTF-16 text one unit at a time and in UTF-8 lines byte
 * by byte.
 */
#include "platform/common/harmless_text.h"

namespace platform::common {

bool IsControl(char16_t c) { return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F); }

WString HarmlessText(const WString& text) {
  WString out = text;
  for (char16_t& c : out) {
    if (IsControl(c) && c != u'\r' && c != u'\n') c = u'?';
  }
  return out;
}

std::string HarmlessLines(const std::string& lines) {
  std::string out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto b = static_cast<unsigned char>(lines[i]);
    if ((b < 0x20 && b != '\n') || b == 0x7F) {
      out += '?';
      continue;
    }
    // 0xC2 also leads printable characters, so the next byte decides: C2 9B becomes one '?', while
    // C2 A9 is copied unchanged.
    if (b == 0xC2 && i + 1 < lines.size()) {
      const auto next = static_cast<unsigned char>(lines[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        out += '?';
        ++i;
        continue;
      }
    }
    out += static_cast<char>(b);
  }
  return out;
}

}  // namespace platform::common
