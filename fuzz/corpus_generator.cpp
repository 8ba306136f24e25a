// Writes the sound files the seed corpus starts from: short tones in the
// containers and encodings libsndfile writes, MPEG layer III at each MPEG
// version's rates, and a block of pseudo-random bytes. make-corpus derives the
// damaged and tagged variants from them.
#include "soundwriter.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

// One tone file to write. The format joins a libsndfile container type with a sample encoding, and
// both must suit the rate and channel count, or the file can't be written. The name's extension
// plays no part in choosing the container.
struct Seed
{
    const char *name;
    int format;
    int rate;
    int channels;
    double seconds;
};

// Lengths are fractions of a second to keep the corpus small. They become whole frames by
// rounding: 0.05 s at 11025 Hz is 551.25, so 551 frames are written.
const Seed seeds[] = {
    {"wav-pcm16-mono-44100.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1, 0.05},
    {"wav-pcm16-stereo-48000.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 48000, 2, 0.05},
    {"wav-u8-8000.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 8000, 1, 0.1},
    {"wav-pcm24-22050.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 22050, 2, 0.05},
    {"wav-float-32000.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 32000, 1, 0.05},
    {"wav-ulaw-8000.wav", SF_FORMAT_WAV | SF_FORMAT_ULAW, 8000, 1, 0.1},
    {"wav-ima-adpcm-22050.wav", SF_FORMAT_WAV | SF_FORMAT_IMA_ADPCM, 22050, 1, 0.05},
    {"wav-ms-adpcm-11025.wav", SF_FORMAT_WAV | SF_FORMAT_MS_ADPCM, 11025, 2, 0.05},
    {"wav-gsm610-8000.wav", SF_FORMAT_WAV | SF_FORMAT_GSM610, 8000, 1, 0.1},
    {"wavex-pcm16-6ch-48000.wav", SF_FORMAT_WAVEX | SF_FORMAT_PCM_16, 48000, 6, 0.02},
    {"rf64-pcm16-44100.wav", SF_FORMAT_RF64 | SF_FORMAT_PCM_16, 44100, 1, 0.05},
    {"w64-pcm16-44100.w64", SF_FORMAT_W64 | SF_FORMAT_PCM_16, 44100, 1, 0.05},
    {"aiff-pcm16-44100.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 44100, 1, 0.05},
    {"au-pcm16-16000.au", SF_FORMAT_AU | SF_FORMAT_PCM_16, 16000, 1, 0.05},
    {"caf-pcm16-44100.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 44100, 1, 0.05},
    {"flac-16-44100.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, 1, 0.1},
    {"ogg-vorbis-44100.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, 1, 0.1},
    {"mp3-44100-stereo.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100, 2, 0.1},
    {"mp3-48000-mono.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 48000, 1, 0.1},
    {"mp3-22050-mono.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 22050, 1, 0.2},
    {"mp3-8000-mono.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 8000, 1, 0.3},
};

// Writes one tone into a folder that must already exist, since nothing here creates it. A failure
// is printed with its path and returned, so main can go on to the next seed.
bool writeSeed(const std::string &folder, const Seed &seed)
{
    const std::string path = folder + "/" + seed.name;
    // A different pitch on each channel, so that a mixed-up channel order shows.
    const auto sampleAt = [&](long frame, int channel) {
        // Channel 0 sounds at 440 Hz, channel 1 at 550 Hz and channel 5 of the six-channel file at
        // 990 Hz. The product starts with the double 2 * M_PI, so the division by the integer rate
        // keeps its fraction. The factor 0.5 keeps peaks at half of full scale.
        return 0.5f *
               static_cast<float>(std::sin(2 * M_PI * (440 + 110 * channel) * frame / seed.rate));
    };
    std::string error;
    if (!soundwriter::writeSound(path, seed.format, seed.rate, seed.channels,
                                 std::lround(seed.rate * seed.seconds), sampleAt, &error)) {
        std::fprintf(stderr, "%s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    return true;
}

// Same bytes on every run, so a failure replays.
bool writeNoise(const std::string &folder)
{
    FILE *file = std::fopen((folder + "/noise.bin").c_str(), "wb");
    if (!file)
        return false;
    // Unsigned 32-bit arithmetic wraps by definition, which this generator relies on; a signed
    // type would overflow.
    uint32_t state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods. The first state is 87628868, which gives the byte 5.
        std::fputc(static_cast<int>(state >> 24), file);
    }
    // Closing writes out what is still buffered, so an error at that point also counts as failure.
    return std::fclose(file) == 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    bool ok = writeNoise(argv[1]);
    // writeSeed stands before && so that it still runs after an earlier failure; the other way
    // round, the first failure would skip the remaining seeds.
    for (const Seed &seed : seeds)
        ok = writeSeed(argv[1], seed) && ok;
    return ok ? 0 : 1;
}
