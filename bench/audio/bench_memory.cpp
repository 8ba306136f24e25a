// Memory per playing sound, and what is left after 2,000 plays that ran to
// their end. Resident size from /proc/self/statm and heap in use from
// mallinfo2(). Runs its own PulseAudio server with null sinks.
// Goals: <= 2 MB per playing sound; after the plays, no growth beyond the
// small per-handle records.
#include "bass.h"
#include "benchaudio.h"
#include "benchutil.h"
#include "soundwriter.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <thread>

namespace {

struct Memory
{
    double rss = 0;  // bytes resident
    double heap = 0; // bytes allocated with malloc and not freed
};

Memory measure()
{
    Memory m;
    long pages = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> pages >> resident;
    m.rss = double(resident) * sysconf(_SC_PAGESIZE);
    const struct mallinfo2 info = mallinfo2();
    m.heap = double(info.uordblks) + double(info.hblkhd);
    return m;
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Waits until every stream has ended (a stream that has ended refuses to play).
void waitForEnd(const std::vector<HSTREAM> &handles)
{
    for (bool playing = true; playing;) {
        sleepMs(20);
        playing = false;
        for (HSTREAM h : handles)
            playing = BASS_ChannelPlay(h, FALSE) || playing;
    }
    sleepMs(100); // the decoder thread releases ended streams within a round
}

// Plays `count` new streams of `path` at once and reports memory per stream.
void perPlayingSound(const char *label, const std::string &path, int count)
{
    const Memory before = measure();
    std::vector<HSTREAM> handles;
    for (int i = 0; i < count; ++i) {
        handles.push_back(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0));
        BASS_ChannelPlay(handles.back(), FALSE);
    }
    sleepMs(500);
    const Memory during = measure();
    for (HSTREAM h : handles)
        BASS_ChannelStop(h);
    sleepMs(200);
    std::printf("%-34s RSS %7.3f MB   heap %7.3f MB per sound   (%d playing)   goal <= 2 MB\n",
                label, (during.rss - before.rss) / count / 1e6,
                (during.heap - before.heap) / count / 1e6, count);
}

} // namespace

int main(int argc, char **argv)
{
    benchsupport::AudioBench bench(argc, argv);
    if (!bench.open())
        return 1;
    const std::string wav = bench.fixture("long.wav").toStdString();
    const std::string mp3 = bench.fixture("long.mp3").toStdString();
    const std::string low = bench.fixture("low.wav").toStdString();
    const std::string click = bench.fixture("click.wav").toStdString();
    if (!soundwriter::writeTone(wav, soundwriter::kWav, 44100, 2, 10) ||
        !soundwriter::writeTone(mp3, soundwriter::kMp3, 44100, 2, 10) ||
        !soundwriter::writeTone(low, soundwriter::kWav, 8000, 1, 10) ||
        !soundwriter::writeTone(click, soundwriter::kWav, 44100, 1, 0.05)) {
        std::printf("could not write the sounds\n");
        return 1;
    }
    // Libraries and the output settle before anything is counted.
    waitForEnd({BASS_StreamCreateFile(FALSE, mp3.c_str(), 0, 0, 0)});
    for (const std::string &path : {wav, mp3, low}) {
        const HSTREAM h = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0);
        BASS_ChannelPlay(h, FALSE);
        sleepMs(50);
        BASS_ChannelStop(h);
    }
    sleepMs(200);

    perPlayingSound("playing WAV 44.1 kHz stereo:", wav, 80);
    perPlayingSound("playing MP3 44.1 kHz stereo:", mp3, 80);
    perPlayingSound("playing WAV 8 kHz (resampled):", low, 80);

    // The first hundred plays let the allocator and the handle table settle.
    const auto plays = [&click](int count) {
        std::vector<HSTREAM> batch;
        for (int done = 0; done < count; done += 100) {
            batch.clear();
            for (int i = 0; i < 100; ++i) {
                batch.push_back(BASS_StreamCreateFile(FALSE, click.c_str(), 0, 0, 0));
                BASS_ChannelPlay(batch.back(), FALSE);
            }
            waitForEnd(batch);
        }
    };
    plays(100);
    const Memory before = measure();
    constexpr int kPlays = 2000;
    plays(kPlays);
    const Memory after = measure();
    std::printf("after %d finished plays:  RSS %+8.3f MB   heap %+8.3f MB   (%+.0f bytes of heap "
                "per play)   goal: only small handle records\n",
                kPlays, (after.rss - before.rss) / 1e6, (after.heap - before.heap) / 1e6,
                (after.heap - before.heap) / kPlays);
    bench.finish();
}
