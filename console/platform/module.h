#pragma once

// The program's own module: its handle, its command line and its string table.

#include "base/text.h"

namespace platform {

using ModuleHandle = void*;

ModuleHandle GetOwnModule();

// The whole command line of the process, as the system holds it.
WString GetProcessCommandLine();

// The string resource with that id from the module's string table; false when there is none.
bool LoadStringResource(ModuleHandle module, unsigned id, WString& text);

// How the program introduces itself. true on Windows: the string table's banner comes before
// everything, the help and the version included, and the usage is the string table's, which
// names Tavrenwick_Cons.exe. false natively, where programs answer as Linux programs do: the help
// and the version come without the banner (so the version's first line is "Tavrenwick_Cons
// <version>"), and the usage names the program as a shell calls it. The native texts are the
// program's own, outside the string table, whose bytes the checks of the Windows programs hold.
extern const bool kWindowsIntroduction;

// Prints the one text that does not go through the console writer: the C library's standard
// output stream, flushed.
void PrintToStandardOutput(const WString& text);

}  // namespace platform
