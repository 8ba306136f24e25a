// Times the audio library against its own PulseAudio server (two null sinks):
// BASS_StreamCreateFile on short and long files, and the time from
// BASS_ChannelPlay to the first sound read back from the sink's monitor.
// Run without arguments; prints median and 90th percentile in milliseconds.
#include "bass.h"
#include "benchaudio.h"
#include "benchutil.h"
#include "onsetlistener.h"
#include "soundwriter.h"

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using benchsupport::OnsetListener;

using Clock = std::chrono::steady_clock;

// Prints the figures and returns the median (0 without samples).
double report(const char *what, const std::vector<double> &ms)
{
    if (ms.empty()) {
        std::printf("%-44s no samples\n", what);
        return 0;
    }
    const double median = benchsupport::quantile(ms, 0.5);
    std::printf("%-44s median %7.3f ms   p90 %7.3f ms   min %7.3f   max %7.3f   (n=%zu)\n", what,
                median, benchsupport::quantile(ms, 0.9), benchsupport::quantile(ms, 0),
                benchsupport::quantile(ms, 1), ms.size());
    return median;
}

double since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv)
{
    benchsupport::AudioBench bench(argc, argv);
    if (!bench.open())
        return 1;

    struct Fixture
    {
        const char *label;
        QString path;
        int format;
        int rate;
        double seconds;
    };
    const Fixture fixtures[] = {
        {"create: 1 s WAV", bench.fixture("short.wav"), soundwriter::kWav, 44100, 1},
        {"create: 1 s MP3", bench.fixture("short.mp3"), soundwriter::kMp3, 44100, 1},
        {"create: 1 s WAV at 8 kHz (resampled)", bench.fixture("low.wav"), soundwriter::kWav, 8000,
         1},
        {"create: 10 min WAV", bench.fixture("long.wav"), soundwriter::kWav, 44100, 600},
        {"create: 10 min MP3", bench.fixture("long.mp3"), soundwriter::kMp3, 22050, 600},
        // The short file for the long MP3 to be compared with: same rate, so
        // both pay for the same resampler.
        {"create: 1 s MP3 at 22.05 kHz", bench.fixture("short22.mp3"), soundwriter::kMp3, 22050, 1},
    };
    std::vector<double> createMedians;
    for (const Fixture &fixture : fixtures) {
        if (!soundwriter::writeTone(fixture.path.toStdString(), fixture.format, fixture.rate, 1,
                                    fixture.seconds)) {
            std::printf("could not write %s\n", qPrintable(fixture.path));
            return 1;
        }
        const QByteArray path = fixture.path.toUtf8();
        std::vector<double> times;
        for (int i = 0; i < 50; ++i) {
            const auto start = Clock::now();
            const HSTREAM h = BASS_StreamCreateFile(FALSE, path.constData(), 0, 0, 0);
            times.push_back(since(start));
            BASS_ChannelStop(h);
        }
        createMedians.push_back(report(fixture.label, times));
    }
    std::printf("create ratio 10 min / 1 s: WAV %.2f   MP3 %.2f   goal <= 2\n",
                createMedians[3] / createMedians[0], createMedians[4] / createMedians[5]);

    OnsetListener listener;
    if (!listener.start("devA.monitor", 0.5)) {
        std::printf("cannot record devA.monitor\n");
        return 1;
    }
    // The null sink takes up the short fragments the new recording asks for
    // only at its next wake-up, up to 2 s later; until then the first sound
    // reaches the monitor late, whoever plays it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const QByteArray click = fixtures[0].path.toUtf8();
    std::vector<double> play, createAndPlay;
    int missed = 0;
    for (int i = 0; i < 100; ++i) {
        const bool withCreate = i % 2 == 1;
        Clock::time_point start;
        HSTREAM h;
        if (withCreate) {
            start = Clock::now();
            h = BASS_StreamCreateFile(FALSE, click.constData(), 0, 0, 0);
        } else {
            h = BASS_StreamCreateFile(FALSE, click.constData(), 0, 0, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            start = Clock::now();
        }
        listener.arm(start);
        BASS_ChannelPlay(h, TRUE);
        const double ms = listener.waitForSound(500);
        BASS_ChannelStop(h);
        if (ms < 0)
            ++missed;
        else
            (withCreate ? createAndPlay : play).push_back(ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    report("play call -> first sound at monitor", play);
    report("create + play -> first sound at monitor", createAndPlay);
    std::printf("missed: %d of 100 (figures include the monitor capture path)\n", missed);
    bench.finish();
}
