/*
 * Picks a quantile from sorted samples and reads the process's CPU clock.
 */
#include "benchutil.h"

#include <ctime>

#include <algorithm>

namespace benchsupport {

double quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    // Of 4 samples, q = 0.5 takes index 2; q = 1 is clamped to the last.
    return samples[std::min(samples.size() - 1, static_cast<size_t>(q * samples.size()))];
}

double processCpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

} // namespace benchsupport
