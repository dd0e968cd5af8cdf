#pragma once

// The path of a run's log file, from the LogFile setting: environment names expanded first,
// then each "{session}" replaced by the session's name made fit for a file name and each
// "{date}" by the run's start date as YYYY-MM-DD, in one pass. The order means a "%" in a
// session's name is never expanded, and what a replacement puts in is never read again. A
// "{session}" ends the path when nothing but dots and blanks follows it. A "{date}" in a folder's
// name needs that folder to be there: the helper makes no folder.

#include <functional>

#include "base/text.h"
#include "platform/local_time.h"
#include "settings.h"

// Gives the value of an environment variable; false when it is not set.
using EnvironmentLookup = std::function<bool(const WString& name, WString& value)>;

// Every "%NAME%" whose variable is set, replaced by its value; a name that is not set stays as
// written, its percent signs with it.
WString ExpandEnvironmentNames(const WString& text, const EnvironmentLookup& lookup);

// The session's name as a file name on Windows and elsewhere alike: each character that a
// Windows file name cannot hold (\ / : * ? " < > | and the control characters) written as "_";
// where the name ends the path (endsPath), each dot and blank that ends it written as "_" too,
// since Windows would drop them; and a name that Windows then takes for a device (CON, NUL,
// AUX, PRN, COM1 to COM9, LPT1 to LPT9, also with an extension after it) led by "_".
WString SessionFileName(const WString& sessionName, bool endsPath);

// The log file's path for the session; the empty text when the setting names none.
WString LogFilePath(const LogFileSetting& setting, const WString& sessionName,
                    const EnvironmentLookup& lookup, const platform::LocalTime& started);

// The date as YYYY-MM-DD.
WString DateText(const platform::LocalTime& time);
