// WAV and libsndfile's other containers, read through a ByteSource.
#pragma once

#include "bytesource.h"
#include "nativereader.h"

#include <cstdint>
#include <memory>

namespace tambrel::audio {

// `sampleCount` (0: none) is the file's own count of samples: where the
// codec pads the last block by at most `maxPadding` frames, decoding stops
// there. A count further off is taken for a stale header and ignored. Null
// when libsndfile cannot open the data, or finds MPEG audio in it.
std::unique_ptr<NativeReader> openSndfileReader(std::unique_ptr<ByteSource> source,
                                                int64_t sampleCount, int64_t maxPadding);

} // namespace tambrel::audio
