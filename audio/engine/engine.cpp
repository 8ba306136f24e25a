// The engine's shared helpers: the mixing list, the end of a voice, filling a
// ring, and starting a voice on a lane.
#include "engine.h"

#include <algorithm>

namespace tambrel::audio {

Engine *engineInstance()
{
    static Engine *engine = new Engine;
    return engine;
}

// Caller holds engine.mutex and notifies engine.wake after unlocking.
void requestWork(Engine &engine)
{
    engine.workPending = true;
}

void removeFromMixing(Engine &engine, Voice *voice)
{
    if (!voice->mixing)
        return;
    auto it = std::find(engine.mixing.begin(), engine.mixing.end(), voice);
    if (it != engine.mixing.end()) {
        *it = engine.mixing.back();
        engine.mixing.pop_back();
    }
    voice->mixing = false;
}

// Returns the device the voice joins, whose output the caller hands it to
// with Backend::feed() once the lock is released; -1 if it did not join now.
int addToMixing(Engine &engine, Voice *voice)
{
    if (voice->mixing || voice->restartPending)
        return -1;
    // A move still pending when the voice left the mixer takes effect now:
    // the output it waited for may have run dry and would not render it. A
    // voice whose solo lane is being recalled moves once it is.
    if (voice->lane == 0)
        voice->device = voice->wantedDevice;
    engine.mixing.push_back(voice);
    voice->mixing = true;
    return voice->device;
}

// Whether the voice has handed the mixer all of its sound.
bool exhausted(const Voice &voice)
{
    return voice.decodedAll.load(std::memory_order_acquire) &&
           voice.ring.consumed() == voice.ring.written();
}

// Whether the decoder thread is to top the voice's ring up: the mixer wakes it
// for this, and it refills what it finds so.
bool runsLow(const Engine &engine, const Voice &voice)
{
    return voice.ring.written() - voice.ring.consumed() < engine.refillBelow;
}

// Whether the decoder thread, awake for any voice, tops this one up too: it
// does so for every voice a quarter down, so that voices drain in step and
// one wake-up serves them all.
bool worthToppingUp(const Engine &engine, const Voice &voice)
{
    return voice.ring.written() - voice.ring.consumed() < engine.topUpBelow;
}

// The voice has been heard to its end; the decoder thread releases it. Caller
// holds engine.mutex and notifies engine.wake after unlocking.
void end(Engine &engine, Voice *voice)
{
    voice->channel->state = State::Ended;
    voice->releasePending = true;
    removeFromMixing(engine, voice);
    requestWork(engine);
}

// Starts the voice of `handle`, due to play on `device` from where it is, on
// a free solo lane of that device, or else on its shared output, and hands it
// to that stream. The voice may have been stopped, paused or moved meanwhile;
// then it stays as it is. Called without engine.mutex held.
void startPlaying(Engine &engine, DWORD handle, int device)
{
    const int lane = engine.backend->claimLane(device);
    bool added = false;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        auto it = engine.channels.find(handle);
        Voice *voice = it == engine.channels.end() ? nullptr : it->second.voice;
        if (voice && it->second.state == State::Playing && voice->lane == 0 &&
            voice->wantedDevice == device) {
            voice->lane = lane;
            voice->laneStart = voice->ring.consumed();
            added = addToMixing(engine, voice) >= 0;
            if (!added)
                voice->lane = 0;
        }
    }
    // A lane claimed in vain goes back once it says nothing plays on it.
    if (added || lane > 0)
        engine.backend->feed(device, lane);
}

// Decodes straight into the ring's free space, up to `maxFrames`; decoder
// side only. Render never reads past `written`, so the space is ours.
void fill(Voice &voice, size_t maxFrames)
{
    size_t done = 0;
    while (done < maxFrames && !voice.decodedAll.load(std::memory_order_relaxed)) {
        size_t want = 0;
        float *span = voice.ring.writeSpan(maxFrames - done, &want);
        if (want == 0)
            break;
        const size_t got = voice.decoder->read(span, want);
        voice.ring.commit(got);
        done += got;
        if (got < want)
            voice.decodedAll.store(true, std::memory_order_release);
    }
}

} // namespace tambrel::audio
