// The loopback line protocol of bench_wine's Windows programs: each line the
// bench sends is a call, its words tab-separated, and gets one answer line.
// Every program answers two calls of its own besides:
//
//   clock   its steady clock in nanoseconds, for the bench to map its stamps
//   quit    ends the process with status 0
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace lineremote {

using Call = std::vector<std::string>;

// QueryPerformanceCounter in nanoseconds: what the programs stamp calls with.
long long clockNs();

// Connects to 127.0.0.1:`port` and answers each call with `answer(call)` on
// this thread until the connection closes or a quit comes. Returns the exit
// status: 2 when it could not connect.
int serve(const char *port, const std::function<std::string(const Call &)> &answer);

} // namespace lineremote
