// Turns the bytes of a sound file into interleaved stereo float samples at the
// output rate: libsndfile for WAV and its other containers, libmpg123 for MPEG
// audio, libsoxr where the file's rate differs from the output's.
#pragma once

#include "bytesource.h"

#include <cstddef>
#include <memory>

namespace tambrel::audio {

class Decoder
{
public:
    virtual ~Decoder() = default;

    // Recognises the data by content; null when it is no sound this library
    // plays. MPEG audio is found behind up to 256 KiB of padding or junk, also
    // inside a WAV; more than two channels are folded into stereo. Takes the
    // same time however long the file is. Quiet: never writes to stdout or
    // stderr.
    static std::unique_ptr<Decoder> open(std::unique_ptr<ByteSource> source, unsigned outputRate);

    // Decodes up to `frames` stereo frames into `out`; fewer only at the end of
    // the data, 0 once everything has been delivered.
    virtual size_t read(float *out, size_t frames) = 0;

    // Goes back to the first sample. False if the data cannot be read again.
    virtual bool rewind() = 0;
};

} // namespace tambrel::audio
