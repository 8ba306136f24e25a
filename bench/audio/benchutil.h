// Small helpers shared by the audio benchmarks: generated tones and figures.
#ifndef TAMBREL_BENCH_AUDIO_BENCHUTIL_H
#define TAMBREL_BENCH_AUDIO_BENCHUTIL_H

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace benchutil {

constexpr int kWav = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
constexpr int kMp3 = SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III;

// A sine tone at half amplitude that starts at full strength; true on success.
inline bool writeTone(const std::string &path, int format, int rate, int channels, double seconds,
                      double frequency = 440)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    std::vector<float> block(static_cast<size_t>(rate) * channels);
    const long frames = std::lround(rate * seconds);
    bool ok = true;
    for (long done = 0; done < frames && ok;) {
        const long n = std::min<long>(rate, frames - done);
        for (long i = 0; i < n; ++i) {
            const auto value =
                0.5f * static_cast<float>(std::sin(2 * M_PI * frequency * (done + i) / rate));
            for (int c = 0; c < channels; ++c)
                block[static_cast<size_t>(i) * channels + c] = value;
        }
        ok = sf_writef_float(file, block.data(), n) == n;
        done += n;
    }
    sf_close(file);
    return ok;
}

// The value below which `q` of the sorted samples lie.
inline double quantile(std::vector<double> sorted, double q)
{
    if (sorted.empty())
        return 0;
    std::sort(sorted.begin(), sorted.end());
    return sorted[std::min(sorted.size() - 1, static_cast<size_t>(q * sorted.size()))];
}

} // namespace benchutil

#endif
