// Loopback ports for the programs a benchmark starts.
#pragma once

namespace benchsupport {

// A loopback port that refuses connections: bound, never listening, kept
// until exit so nobody else takes it.
int refusingPort();

// A port that TCP and UDP can both bind on 127.0.0.1 and ::1 now, for a
// program that listens on all four; 0 when none was found.
int freePortForBoth();

} // namespace benchsupport
