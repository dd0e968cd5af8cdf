#pragma once

// The name of a session's lock. Two runs are of the same session when the settings take their
// names for one key, so the name is folded as the build's settings fold a key's name
// (platform::FoldKeyName): on Windows as the registry does, over all of Unicode; natively as the
// settings file's reader does, ASCII and Latin-1 letters only. The folded
// name then goes through SHA-256, since a session's name may hold characters that no file name
// can, and may be longer than one: the hash gives every name a lock of its own, of one length
// and of safe characters.

#include "base/text.h"

// "Session-" and the 64 hexadecimal digits of the hash of the folded name's UTF-16LE bytes.
WString SessionLockName(const WString& sessionName);
