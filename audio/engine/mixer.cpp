// The mixer: the backend asks it for samples, and solo lanes return their
// sounds to it.
#include "engine.h"

#include <algorithm>
#include <chrono>

namespace tambrel::audio {

// The mixer; see RenderFunction.
size_t render(void *context, int device, int lane, float *out, size_t frames)
{
    auto &engine = *static_cast<Engine *>(context);
    const float gain = engine.gain.load(std::memory_order_relaxed);
    bool playing = false;
    bool wakeDecoder = false;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (Voice *voice : engine.mixing) {
            // This device's output runs, so a voice waiting for it moves here
            // now and goes on from the frame it had reached.
            if (lane == 0 && voice->lane == 0 && voice->wantedDevice == device)
                voice->device = device;
            if (voice->device != device || voice->lane != lane || (lane > 0 && exhausted(*voice)))
                continue;
            playing = true;
            // A solo lane is fed far ahead: rather than silence in the middle
            // of a sound, it waits for the decoder.
            if (lane > 0 && !voice->decodedAll.load(std::memory_order_acquire))
                frames = std::min(
                    frames, static_cast<size_t>(voice->ring.written() - voice->ring.consumed()));
        }
        if (!playing)
            return kNothingPlays;
        std::fill(out, out + 2 * frames, 0.0f);
        for (size_t i = 0; i < engine.mixing.size();) {
            Voice &voice = *engine.mixing[i];
            if (voice.device != device || voice.lane != lane) {
                ++i;
                continue;
            }
            const size_t take = voice.ring.mixInto(out, frames, gain);
            voice.mixedOn = lane == 0 ? device : -1;
            if (take > 0 && voice.firstMixed.load(std::memory_order_relaxed) == 0)
                voice.firstMixed.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count(),
                                       std::memory_order_relaxed);
            // On a solo lane its end is still queued; see soundsReturned().
            if (lane == 0 && exhausted(voice)) {
                end(engine, &voice);
                wakeDecoder = true;
                continue;
            }
            // The decoder thread sleeps until a ring runs low; once asked,
            // it looks at every ring.
            if (!voice.decodedAll.load(std::memory_order_relaxed) && !engine.workPending &&
                runsLow(engine, voice)) {
                requestWork(engine);
                wakeDecoder = true;
            }
            ++i;
        }
    }
    for (size_t i = 0; i < 2 * frames; ++i)
        out[i] = std::clamp(out[i], -1.0f, 1.0f);
    if (wakeDecoder)
        engine.wake.notify_one();
    return frames;
}

// See ReturnFunction. Paused voices go too: they resume where the server
// stopped them.
void soundsReturned(void *context, int device, int lane, size_t unplayed, bool keep)
{
    auto &engine = *static_cast<Engine *>(context);
    bool ended = false;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (Voice *voice : engine.live) {
            if (voice->device != device || voice->lane != lane)
                continue;
            if (!voice->restartPending)
                voice->ring.rewind(static_cast<size_t>(
                    std::min<uint64_t>(unplayed, voice->ring.consumed() - voice->laneStart)));
            if (voice->mixing && exhausted(*voice)) {
                end(engine, voice);
                ended = true;
                continue;
            }
            // Still playing here (a change of volume, or a pause undone at
            // once): it goes on from here on its own lane, fed again at once.
            if (keep && voice->mixing && voice->wantedDevice == device) {
                voice->laneStart = voice->ring.consumed();
                continue;
            }
            // A sound recalled to be moved goes straight to its new device:
            // the old one's shared stream would queue some of it there too.
            voice->lane = 0;
            voice->device = voice->wantedDevice;
            voice->mixedOn = -1;
        }
    }
    if (ended)
        engine.wake.notify_one();
}

} // namespace tambrel::audio
