// Opens the audio library for a benchmark, on a private PulseAudio server.
#ifndef TAMBREL_BENCH_AUDIO_BENCHAUDIO_H
#define TAMBREL_BENCH_AUDIO_BENCHAUDIO_H

#include "bass.h"
#include "pulseserver.h"

#include <QCoreApplication>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace benchutil {

// What every audio benchmark starts from: the application, a folder for its
// generated sounds, and the audio library on a private PulseAudio server.
class AudioBench
{
public:
    AudioBench(int &argc, char **argv) : app(argc, argv) {}

    // Starts the private server (stopped on every way out of main) and opens
    // the library on it, or on PULSE_SERVER when no private server starts.
    // False, said on standard output, when no server answers.
    bool open()
    {
        server = std::make_unique<PulseServer>();
        if (!server->start())
            std::printf("no private PulseAudio server (%s); using PULSE_SERVER if set\n",
                        qPrintable(server->errorString()));
        if (!BASS_Init(-1, 44100, 0, nullptr, nullptr)) {
            std::printf("BASS_Init failed: no sound server\n");
            return false;
        }
        return true;
    }

    // A path in the fixture folder.
    QString fixture(const QString &name) const { return fixtures.filePath(name); }

    // Ends the benchmark: removes its fixtures, stops the server and exits. The
    // library's threads still run, so main's other objects are left to them.
    [[noreturn]] void finish()
    {
        std::fflush(stdout);
        fixtures.remove();
        server.reset();
        std::exit(0);
    }

private:
    QCoreApplication app;
    QTemporaryDir fixtures;
    std::unique_ptr<PulseServer> server;
};

} // namespace benchutil

#endif
