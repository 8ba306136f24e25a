// Time from BASS_ChannelPlay to the moment the mixer first hands samples of
// that stream to the sound server (the library's own measurement point, see
// audio/engine/bass_probe.h), over 200 plays of a new stream, as a sound button
// makes. Each play comes 5 ms after the previous stream was stopped, so the
// last row, which times creation too, is a click that stops the previous
// sound first. Runs its own PulseAudio server with null sinks.
// Goal: median <= 3 ms.
#include "bass.h"
#include "benchaudio.h"
#include "benchutil.h"
#include "engine/bass_probe.h"
#include "soundwriter.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
        .count();
}

// Milliseconds from `start` to the first mix of `handle`; -1 if none in 1 s.
double waitForFirstMix(HSTREAM handle, int64_t start)
{
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    while (Clock::now() < deadline) {
        if (const int64_t mixed = tambrel::audio::firstMixTime(handle))
            return (mixed - start) / 1e6;
        // Coarse polling: the lookup takes the lock the mixer takes.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return -1;
}

void report(const char *what, const std::vector<double> &ms, int missed)
{
    std::printf("%-32s median %6.3f ms   p90 %7.3f ms   p99 %7.3f ms   max %7.3f ms   (n=%zu, "
                "missed %d)\n",
                what, benchsupport::quantile(ms, 0.5), benchsupport::quantile(ms, 0.9),
                benchsupport::quantile(ms, 0.99), benchsupport::quantile(ms, 1.0), ms.size(),
                missed);
}

} // namespace

int main(int argc, char **argv)
{
    benchsupport::AudioBench bench(argc, argv);
    if (!bench.open())
        return 1;
    // A null sink takes up the low latency a new stream asks for only at its
    // next wake-up, up to 2 s later; until then nothing is mixed.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    struct Case
    {
        const char *label;
        std::string path;
        int format;
        int rate;
        bool timeCreation; // the clock starts before BASS_StreamCreateFile
    };
    const Case cases[] = {
        {"play -> first mix, WAV 44.1 kHz", bench.fixture("tone.wav").toStdString(),
         soundwriter::kWav, 44100, false},
        {"play -> first mix, MP3 44.1 kHz", bench.fixture("tone.mp3").toStdString(),
         soundwriter::kMp3, 44100, false},
        {"play -> first mix, WAV 8 kHz", bench.fixture("low.wav").toStdString(), soundwriter::kWav,
         8000, false},
        {"create + play -> first mix, WAV", bench.fixture("tone2.wav").toStdString(),
         soundwriter::kWav, 44100, true},
    };
    constexpr int kPlays = 200;
    for (const Case &c : cases) {
        if (!soundwriter::writeTone(c.path, c.format, c.rate, 1, 0.3)) {
            std::printf("could not write %s\n", c.path.c_str());
            return 1;
        }
        std::vector<double> ms;
        int missed = 0;
        for (int i = 0; i < kPlays; ++i) {
            int64_t start = nowNs();
            const HSTREAM h = BASS_StreamCreateFile(FALSE, c.path.c_str(), 0, 0, 0);
            if (!c.timeCreation) {
                // Lets the decoder thread finish its first round on the new stream.
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
                start = nowNs();
            }
            BASS_ChannelPlay(h, TRUE);
            const double took = waitForFirstMix(h, start);
            BASS_ChannelStop(h);
            if (took < 0)
                ++missed;
            else
                ms.push_back(took);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        report(c.label, ms, missed);
    }
    std::printf("goal: median <= 3 ms (first row)\n");
    bench.finish();
}
