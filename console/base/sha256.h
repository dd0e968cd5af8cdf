#pragma once

// SHA-256 of a run of bytes. The helper names things after a hash of a text when the text itself
// cannot serve as a name (a session's lock): a hash this wide never makes two texts meet in
// practice, whatever characters they hold and however long they are.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace sha256 {

using Digest = std::array<uint8_t, 32>;

Digest Of(const uint8_t* bytes, size_t count);

// The digest as 64 lower-case hexadecimal digits.
std::string ToHex(const Digest& digest);

}  // namespace sha256
