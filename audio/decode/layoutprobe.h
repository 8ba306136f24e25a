// Where the sound in a file's bytes starts and how it is laid out, found from
// the bytes alone before a reader sees them: MPEG audio behind padding, junk
// or ID3v2 tags, a RIFF WAVE file's chunks with the repairs its header may
// need, and the speaker of each channel.
#pragma once

#include "bytesource.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tambrel::audio {

enum class Kind
{
    Unknown,
    Container, // libsndfile's
    Mpeg
};

// What a file holds and which of its bytes the reader is to see.
struct Layout
{
    Kind kind = Kind::Unknown;
    int64_t begin = 0;
    int64_t length = 0;
    int64_t dataSizeAt = -1; // a WAV data size to replace with `dataSize`
    uint32_t dataSize = 0;
    int64_t sampleCount = 0; // the WAV's own (`fact`), 0 when none applies
    int64_t maxPadding = 0;  // frames a codec's last block may add to it
};

// Recognises the data by content. MPEG audio needs frames in a row, so
// random bytes are not taken for sound.
Layout probeLayout(ByteSource &source);

// The speaker (SF_CHANNEL_MAP_*) of each of `channels` channels: the file's
// own `map` where it names a speaker for every channel; without such a map
// the channels are taken in the WAVE order (FL FR FC LFE BL BR FLC FRC BC SL
// SR), which 5.1 files of every common container share.
std::vector<int> speakerMap(std::vector<int> map, size_t channels);

} // namespace tambrel::audio
