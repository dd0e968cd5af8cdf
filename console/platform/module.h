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

// Prints the one text that does not go through the console writer: the C library's standard
// output stream, flushed.
void PrintToStandardOutput(const WString& text);

}  // namespace platform
