#pragma once

// The converter's command line is one text, and the converter splits it into its arguments by
// the rules of the Microsoft C runtime. Quoting by the same rules lets any session name arrive
// as exactly one argument, whatever quotes and backslashes it holds.

#include <vector>

#include "base/text.h"

namespace command_line {

// The argument between double quotes, with each backslash run that stands before a quote or
// before the closing quote doubled, and each quote written as \".
WString QuoteArgument(const WString& argument);

// Splits a command line as the C runtime does for a program's argument vector. The first
// argument, the program, ends at the next quote when it starts with one and at the first
// blank otherwise, and backslashes in it are plain characters.
std::vector<WString> Split(const WString& commandLine);

}  // namespace command_line
