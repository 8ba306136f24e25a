// The decoder thread: tops rings up, rewinds voices to restart,
// and deletes voices that ended or were stopped.
#include "engine.h"

#include <algorithm>

#include <pthread.h>

namespace tambrel::audio {

// Sleeps until work is requested, then goes once over a snapshot of the live voices, and each is
// released, rewound or topped up, in that order of precedence. Flags and lists are touched under
// the engine's mutex, while decoding, deletion and calls into the backend happen outside it.
void decoderThread(Engine *engine)
{
    pthread_setname_np(pthread_self(), "tambrel-decode");
    std::vector<Voice *> work;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(engine->mutex);
            engine->wake.wait(lock, [engine] { return engine->workPending; });
            // Cleared in the same locked step as the snapshot, so a request made during the pass
            // sets it again and the next wait returns at once.
            engine->workPending = false;
            work = engine->live;
        }
        for (Voice *voice : work) {
            bool release;
            bool restart;
            {
                std::lock_guard<std::mutex> lock(engine->mutex);
                release = voice->releasePending;
                restart = voice->restartPending;
                if (release) {
                    removeFromMixing(*engine, voice);
                    voice->channel->voice = nullptr;
                    engine->live.erase(std::find(engine->live.begin(), engine->live.end(), voice));
                }
            }
            if (release) {
                // Closes the file; nothing else can reach the voice any more.
                delete voice;
                continue;
            }
            if (restart) {
                // While restartPending is set, addToMixing() refuses the voice, so the mixer
                // cannot be reading the ring emptied here.
                const bool rewound = voice->decoder->rewind();
                voice->ring.reset();
                // After a failed rewind the empty ring counts as fully decoded, so exhausted()
                // holds.
                voice->decodedAll.store(!rewound, std::memory_order_relaxed);
                if (rewound)
                    fill(*voice, kFirstBlock);
                bool playing;
                int device;
                {
                    std::lock_guard<std::mutex> lock(engine->mutex);
                    // Must be cleared before startPlaying(), whose addToMixing() would otherwise
                    // turn the voice away.
                    voice->restartPending = false;
                    playing = voice->channel->state == State::Playing;
                    device = voice->wantedDevice;
                }
                if (playing)
                    startPlaying(*engine, voice->channel->handle, device);
                continue;
            }
            // At 48000 Hz the ring less its history is 22560 frames, so a voice holding under
            // 16920 is filled.
            if (worthToppingUp(*engine, *voice)) {
                fill(*voice, voice->ring.capacity());
                // A solo lane may have waited for these frames.
                int device = -1;
                int lane = 0;
                {
                    std::lock_guard<std::mutex> lock(engine->mutex);
                    if (voice->mixing && voice->lane > 0) {
                        device = voice->device;
                        lane = voice->lane;
                    }
                }
                if (lane > 0)
                    engine->backend->feed(device, lane);
            }
        }
    }
}

} // namespace tambrel::audio
