// CPU time of 80 sounds playing together for 10 s, beside the CPU time of only
// decoding the same files with libsndfile. Half the files are WAV, half MP3,
// all at the output rate. Counts this process only, not the sound server.
// Runs its own PulseAudio server with null sinks. Goal: ratio <= 1.3.
#include "bass.h"
#include "benchaudio.h"
#include "benchutil.h"
#include "soundwriter.h"

#include <QFile>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <memory>
#include <thread>

namespace {

double cpuSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

double wallSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Decodes every file to the end; returns the frames read.
long long decodeAll(const std::vector<std::string> &paths)
{
    std::vector<float> block(4096 * 2);
    long long frames = 0;
    for (const std::string &path : paths) {
        SF_INFO info{};
        SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
        if (!file)
            continue;
        sf_count_t got;
        while ((got = sf_readf_float(file, block.data(), 4096 / info.channels)) > 0)
            frames += got;
        sf_close(file);
    }
    return frames;
}

} // namespace

int main(int argc, char **argv)
{
    benchutil::AudioBench bench(argc, argv);
    if (!bench.open())
        return 1;
    constexpr int kSounds = 80;
    constexpr double kSeconds = 10;
    const std::string wav = bench.fixture("tone.wav").toStdString();
    const std::string mp3 = bench.fixture("tone.mp3").toStdString();
    if (!soundwriter::writeTone(wav, soundwriter::kWav, 44100, 2, kSeconds) ||
        !soundwriter::writeTone(mp3, soundwriter::kMp3, 44100, 2, kSeconds)) {
        std::printf("could not write the sounds\n");
        return 1;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < kSounds; ++i) {
        const std::string &from = i % 2 ? mp3 : wav;
        paths.push_back(bench.fixture(QString::number(101 + i) + ".mp3").toStdString());
        QFile::copy(QString::fromStdString(from), QString::fromStdString(paths.back()));
    }
    // Warms the page cache and the decoders' libraries alike for both runs.
    decodeAll({wav, mp3});

    double cpu = cpuSeconds();
    double wall = wallSeconds();
    const long long frames = decodeAll(paths);
    const double decodeCpu = cpuSeconds() - cpu;
    const double decodeWall = wallSeconds() - wall;

    // What the open output costs with nothing to play, over as long.
    cpu = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    const double idleCpu = cpuSeconds() - cpu;

    cpu = cpuSeconds();
    wall = wallSeconds();
    std::vector<HSTREAM> handles;
    for (const std::string &path : paths)
        handles.push_back(BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, 0));
    for (HSTREAM h : handles)
        BASS_ChannelPlay(h, FALSE);
    // A stream that has ended refuses to play again: poll until all have.
    bool playing = true;
    while (playing) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        playing = false;
        for (HSTREAM h : handles)
            playing = BASS_ChannelPlay(h, FALSE) || playing;
    }
    const double playCpu = cpuSeconds() - cpu;
    const double playWall = wallSeconds() - wall;

    int made = 0;
    for (HSTREAM h : handles)
        made += h != 0;
    std::printf("decode only (libsndfile): %6.3f s CPU in %6.3f s  (%lld frames)\n", decodeCpu,
                decodeWall, frames);
    std::printf("play %d sounds together:  %6.3f s CPU in %6.3f s  (%d streams made)\n", kSounds,
                playCpu, playWall, made);
    std::printf("nothing playing:           %6.3f s CPU in %6.3f s\n", idleCpu, kSeconds);
    std::printf("ratio play / decode: %.3f   goal <= 1.3\n", playCpu / decodeCpu);
    bench.finish();
}
