#pragma once

// What both backends do to a converter's text before a console, a terminal or a log shows it: a
// control character could start an escape sequence there, and a converter's text carries names
// of tables and databases, which anyone may have chosen. Seen by the backends only.

#include <string>

#include "base/text.h"

namespace platform::common {

// C0, DEL and C1: what a terminal, or a console with terminal sequences on, acts on instead of
// showing (U+009B starts an escape sequence by itself).
bool IsControl(char16_t c);

// The text with every control character but carriage return and line feed, which move the
// cursor the plain way, made a visible '?'.
WString HarmlessText(const WString& text);

// The same for UTF-8 lines of a log, which a terminal may show later: every control byte but
// the line feed, and a C1 character (0xC2 and 0x80 to 0x9F in UTF-8) as one '?', as on the
// console.
std::string HarmlessLines(const std::string& lines);

}  // namespace platform::common
