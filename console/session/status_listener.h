#pragma once

// The status listener: it serves the converter's one connection on the status pipe and shows
// what the converter reports, until the converter closes its end or the run tells it to stop.

// The thread routine of the listener; it takes the session record.
unsigned StatusListenerThread(void* session);
