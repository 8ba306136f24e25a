// Figures shared by the benchmarks.
#ifndef TAMBREL_BENCH_AUDIO_BENCHUTIL_H
#define TAMBREL_BENCH_AUDIO_BENCHUTIL_H

#include <ctime>

#include <algorithm>
#include <vector>

namespace benchutil {

// The value below which `q` of the sorted samples lie.
inline double quantile(std::vector<double> sorted, double q)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

// CPU seconds, user and system, that every thread of this process has used.
inline double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace benchutil

#endif
