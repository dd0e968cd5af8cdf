#pragma once

// Texts are UTF-16 in meaning on every platform: lengths and limits are counted in UTF-16 code
// units, and the bytes that cross the pipes are UTF-16LE. std::u16string gives that on both
// builds, where wchar_t would be 32 bits wide on Linux.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

using WString = std::u16string;

namespace text {

// UTF-16 to UTF-8. A lone surrogate becomes U+FFFD, so any converter text can be shown.
std::string ToUtf8(const WString& text);

// UTF-8 to UTF-16. A malformed sequence becomes U+FFFD.
WString FromUtf8(const std::string& text);

// Fills a template that holds one "%s" with the argument; "%%" stands for one percent sign.
// This is the whole of the formatting that the string resources need.
WString FormatOne(const WString& pattern, const WString& argument);

// The decimal form of a number, with a minus sign when negative: "%d".
WString FromInt(int32_t value);

// UTF-16LE bytes, as the pipes and the registry hold them, to text: one code unit per two
// bytes, taken as it is (even a lone surrogate), and an odd last byte left out. A NUL is a code
// unit like any other; a caller that reads a NUL-terminated text cuts it there.
WString FromUtf16Le(const uint8_t* bytes, size_t count);

// Text to UTF-16LE bytes, two per code unit; a terminating NUL is the caller's to add.
std::vector<uint8_t> ToUtf16Le(const WString& text);

// The text up to its first NUL, or the whole text when it has none.
WString UpToNul(const WString& text);

}  // namespace text
