/*
 * Brings sound up for a benchmark in open() and takes it down in finish(), which never returns.
 */
#include "benchaudio.h"

#include "bass.h"
#include "pulseserver.h"

#include <cstdio>
#include <cstdlib>

namespace benchsupport {

AudioBench::AudioBench(int &argc, char **argv) : app(argc, argv) {}

// Defined here because unique_ptr needs the complete PulseServer to delete it.
AudioBench::~AudioBench() = default;

bool AudioBench::open()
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

void AudioBench::finish()
{
    std::fflush(stdout);
    // std::exit() runs no destructors of main's locals.
    fixtures.remove();
    server.reset();
    std::exit(0);
}

} // namespace benchsupport
