// Scheduling for the thread that feeds the sound server. On a busy desktop (a
// game and a stream encoder on the same cores) a normal thread wakes too late
// for a few milliseconds of buffer, and the sound breaks up.
#pragma once

#include <sys/types.h>

namespace tambrel::audio {

// Raises thread `tid` of this process, the desktop way first: real-time
// through the RealtimeKit service on the system bus, else directly where the
// process may, else a raised nice value (again through RealtimeKit or
// directly). Caps the process's real-time CPU budget first, as RealtimeKit
// requires: a real-time thread that spins without sleeping for 200 ms gets
// SIGXCPU. Blocks for at most two bus round trips of 0.5 s each.
void raiseThreadPriority(pid_t tid);

} // namespace tambrel::audio
