// A reader's samples as the engine wants them: interleaved stereo at the
// output rate. Mono goes to both sides, surround is folded down, and libsoxr
// resamples where the rates differ.
#pragma once

#include "decoder.h"
#include "nativereader.h"

#include <memory>

namespace tambrel::audio {

// Null when no resampler can be made for the reader's rate.
std::unique_ptr<Decoder> makeConverter(std::unique_ptr<NativeReader> reader, unsigned outputRate);

} // namespace tambrel::audio
