#pragma once

// Conversions between UTF-8 (scripts, file paths, the recording) and UTF-16 (everything that
// crosses the pipes). The converter keeps its own, so that a fault in the helper's conversions
// cannot hide behind the same fault on the other end of the pipes.

#include <string>

namespace converter {

// A malformed sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text);

// A lone surrogate becomes U+FFFD, as it does when the helper hands a name to a native
// converter, so both builds look for the same script file.
std::string Utf16ToUtf8(const std::u16string& text);

}  // namespace converter
