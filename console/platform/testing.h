#pragma once

// What only tests ask for: faults, and steps of the backend called on their own. The build shows
// this header to the tests alone.

namespace platform {

// Makes a thread start fail as it fails when the system has no resources left for another
// thread: the count-th start from now fails (1 is the next one), 0 switches the fault off.
void FailThreadStartForTesting(int count);

// Forgets the first stop signal that came, which ControlExitCode reports, between the cases of
// one test program; a run never forgets it.
void ForgetStopSignalForTesting();

#ifdef _WIN32
// The step of hiding the console window that goes to the window service: its ShowWindow, from
// user32 loaded from the system's folder at that moment, called with the window (an HWND) and
// the command. True when the call was made, whatever ShowWindow answered; its answer, whether the
// window was visible before, goes to wasVisible unless that is null. False when user32 or its
// ShowWindow could not be had.
bool CallSystemShowWindow(void* window, int command, bool* wasVisible);
#endif

}  // namespace platform
