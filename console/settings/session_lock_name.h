#pragma once

// The name of a session's lock. Two runs are of the same session when the settings take their
// names for one key: the registry compares key names without regard to case, and the native
// settings file is read the same way, so the name is folded as that reader folds it. The folded
// name then goes through SHA-256, since a session's name may hold characters that no file name
// can, and may be longer than one: the hash gives every name a lock of its own, of one length
// and of safe characters.

#include "base/text.h"

// "Session-" and the 64 hexadecimal digits of the hash of the folded name's UTF-16LE bytes.
WString SessionLockName(const WString& sessionName);
