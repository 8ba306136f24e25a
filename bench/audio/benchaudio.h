// Opens the audio library for a benchmark, on a private PulseAudio server.
#ifndef TAMBREL_BENCH_AUDIO_BENCHAUDIO_H
#define TAMBREL_BENCH_AUDIO_BENCHAUDIO_H

#include "bass.h"
#include "pulseserver.h"

#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace benchutil {

// Starts a private PulseAudio server into `server` (which stops it on every way
// out of main) and opens the library on it, or on PULSE_SERVER when no private
// server starts. False, said on standard output, when no server answers.
inline bool openAudio(std::unique_ptr<PulseServer> &server)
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

// Ends the benchmark: removes its fixtures, stops the server and exits. The
// library's threads still run, so main's other objects are left to them.
[[noreturn]] inline void closeAudio(std::unique_ptr<PulseServer> &server, QTemporaryDir &fixtures)
{
    std::fflush(stdout);
    fixtures.remove();
    server.reset();
    std::exit(0);
}

} // namespace benchutil

#endif
