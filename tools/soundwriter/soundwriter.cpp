#include "soundwriter.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace soundwriter {

bool writeSound(const std::string &path, int format, int rate, int channels, long frames,
                const SampleAt &sampleAt, std::string *error)
{
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE *file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) {
        if (error)
            *error = sf_strerror(nullptr);
        return false;
    }
    // A second at a time, so that a ten-minute fixture needs no ten minutes of memory.
    std::vector<float> block(static_cast<size_t>(rate) * channels);
    bool ok = true;
    for (long done = 0; done < frames && ok;) {
        // At 44100 Hz, 100000 frames go out as blocks of 44100, 44100 and 11800.
        const long n = std::min<long>(rate, frames - done);
        for (long i = 0; i < n; ++i) {
            for (int c = 0; c < channels; ++c)
                block[static_cast<size_t>(i) * channels + c] = sampleAt(done + i, c);
        }
        // A short count stops the loop, but the file is still closed below, which also frees the
        // handle.
        ok = sf_writef_float(file, block.data(), n) == n;
        done += n;
    }
    if (!ok && error)
        *error = sf_strerror(file);
    // The encoders of compressed formats write their last frames on close.
    const int closed = sf_close(file);
    if (closed != 0) {
        // An earlier write error is kept, being the first cause; a failed close alone still makes
        // the result false.
        if (ok && error)
            *error = sf_error_number(closed);
        ok = false;
    }
    return ok;
}

namespace {
// M_PI is POSIX, not C++: mingw leaves it out in strict mode.
constexpr double kPi = 3.14159265358979323846;
} // namespace

bool writeTone(const std::string &path, int format, int rate, int channels, double seconds,
               double frequency, double amplitude)
{
    return writeSound(
        path, format, rate, channels, std::lround(rate * seconds), [&](long frame, int) {
            return static_cast<float>(amplitude * std::sin(2 * kPi * frequency * frame / rate));
        });
}

} // namespace soundwriter
