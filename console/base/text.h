#pragma once

// Texts are UTF-16 in meaning on every platform: lengths and limits are counted in UTF-16 code
// units, and the bytes that cross the pipes are UTF-16LE. std::u16string gives that on both
// builds, where wchar_t would be 32 bits wide on Linux.

#include <cstdint>
#include <string>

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

// Finds needle in haystack from the start; npos when absent. Exact and case-sensitive.
inline size_t Find(const WString& haystack, const WString& needle) { return haystack.find(needle); }

}  // namespace text
