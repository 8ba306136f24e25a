// Figures shared by the benchmarks.
#pragma once

#include <vector>

namespace benchsupport {

// The value below which `q` of the samples lie.
double quantile(std::vector<double> samples, double q);

// CPU seconds, user and system, that every thread of this process has used.
double processCpuSeconds();

} // namespace benchsupport
