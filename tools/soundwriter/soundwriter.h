// Writes sound files with libsndfile: the generated fixtures of the tests,
// benchmarks and fuzz corpus, and the demo mirror's sounds.
#pragma once

#include <sndfile.h>

#include <functional>
#include <string>

namespace soundwriter {

constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// The sample of one channel of one frame, in [-1, 1].
using SampleAt = std::function<float(long frame, int channel)>;

// Writes `frames` frames of `sampleAt` in libsndfile's `format` (kWav, kMp3 or
// any SF_FORMAT_* pair); false, with libsndfile's reason in `error` when given,
// if the file cannot be written.
bool writeSound(const std::string &path, int format, int rate, int channels, long frames,
                const SampleAt &sampleAt, std::string *error = nullptr);

// A sine tone at `amplitude`, the same on every channel, that starts at full
// strength.
bool writeTone(const std::string &path, int format, int rate, int channels, double seconds,
               double frequency = 440, double amplitude = 0.5);

} // namespace soundwriter
