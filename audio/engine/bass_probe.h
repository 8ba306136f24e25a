// Measurement points inside the audio library, for benchmarks and tests only;
// the program does not use them and they are no part of bass.h.
#pragma once

#include "bass.h"

#include <cstdint>

namespace tambrel::audio {

// When the mixer first put samples of stream `handle` into a buffer it hands
// to the sound server, as std::chrono::steady_clock nanoseconds since its
// epoch; 0 while it has not, or once the stream's resources are released.
int64_t firstMixTime(DWORD handle);

} // namespace tambrel::audio
