// What a reader gives the converter, whichever library decodes the file.
#pragma once

#include <cstddef>
#include <vector>

namespace tambrel::audio {

// Samples in the file's own rate and channel count.
class NativeReader
{
public:
    virtual ~NativeReader() = default;
    virtual unsigned rate() const = 0;
    virtual unsigned channels() const = 0;
    // The speaker of each channel (SF_CHANNEL_MAP_*), empty when the file
    // does not say.
    virtual std::vector<int> channelMap() const { return {}; }
    // Interleaved float frames; 0 at the end or on a decoding error.
    virtual size_t readFrames(float *out, size_t frames) = 0;
    virtual bool rewind() = 0;
};

} // namespace tambrel::audio
