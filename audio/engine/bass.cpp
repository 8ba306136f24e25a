// The engine behind bass.h: handle table, mixer and decoder thread.
//
// Threads:
//  - the caller's thread (GUI) runs the API calls;
//  - render(), the mixer, and soundsReturned() run on the backend's audio
//    thread, and on threads that call the backend (Backend::feed and the
//    like, called without Engine::mutex held); the backend never runs them
//    on two threads at once;
//  - the decoder thread keeps each voice's ring buffer filled and releases
//    voices that have ended or been stopped; it sleeps until there is work,
//    and the mixer wakes it when a ring runs low.
// Engine::mutex guards the shared tables and is only ever held for a few
// list operations: never across file I/O, decoding, allocation on the audio
// thread, or a call into the backend.
#include "bass.h"

#include "backend.h"
#include "bass_probe.h"
#include "decode/decoder.h"
#include "framering.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>

namespace tambrel::audio {
namespace {

// A ring holds this much of a sound; of it, the history keeps what was
// already mixed, so that a sound whose solo lane is recalled can step back
// over what the server dropped.
constexpr unsigned kHistoryMs = kMostQueuedMs;
constexpr unsigned kRingMs = kHistoryMs + 470;
constexpr size_t kFirstBlock = 4096; // decoded by BASS_StreamCreateFile

enum class State
{
    Created,
    Playing,
    Paused,
    Stopped,
    Ended
};

struct Channel;

// The playback resources of one stream. Created on the caller's thread,
// deleted only by the decoder thread.
struct Voice
{
    Channel *channel = nullptr; // fixed at creation

    // Before the voice is published and while restartPending is set, only
    // the decoder side touches the ring; otherwise the decoder thread
    // produces and render() consumes.
    Voice(unsigned rate) : ring(size_t(rate) * kRingMs / 1000, size_t(rate) * kHistoryMs / 1000) {}

    std::unique_ptr<Decoder> decoder;
    FrameRing ring;
    std::atomic<bool> decodedAll{false}; // ring.written() is final
    // Set once by render() when it first mixes the voice; read by firstMixTime().
    std::atomic<int64_t> firstMixed{0};

    // Guarded by Engine::mutex.
    int device = 0;              // the device whose mixer plays it
    int wantedDevice = 0;        // where it moves once that output runs
    int mixedOn = -1;            // the device whose shared output last mixed it; -1 off one
    int lane = 0;                // on device's solo lane, or 0 for its shared output
    uint64_t laneStart = 0;      // ring.consumed() when it joined its solo lane
    bool mixing = false;         // listed in Engine::mixing
    bool restartPending = false; // decoder thread is to rewind it
    bool releasePending = false; // decoder thread is to delete it
};

// One handle's record; kept for the whole run so handles stay valid.
struct Channel
{
    DWORD handle = 0;             // fixed at creation
    State state = State::Created; // guarded by Engine::mutex
    Voice *voice = nullptr;       // guarded by Engine::mutex; null once released
};

struct Engine
{
    // Created once with new and never destroyed: the audio and decoder
    // threads may still run while exit() calls static destructors.
    Backend *backend = nullptr; // set by the first BASS_Init
    bool connected = false;     // the first connection listed the devices; BASS_Init's thread only
    unsigned rate = 44100;      // written before the backend or decoder thread starts
    int initDevice = 0;         // written before the backend starts
    size_t refillBelow = 0;     // written before the backend or decoder thread starts
    std::atomic<bool> ready{false};
    std::atomic<float> gain{1.0f};

    std::mutex mutex;
    // Guarded by mutex. Elements never move (node-based map), so a Voice
    // may point to its Channel.
    std::unordered_map<DWORD, Channel> channels;
    DWORD lastHandle = 0;         // guarded by mutex
    std::vector<Voice *> mixing;  // guarded by mutex; capacity reserved so render() never grows it
    std::vector<Voice *> live;    // guarded by mutex; every voice not yet deleted
    std::condition_variable wake; // wakes the decoder thread; used with mutex
    bool workPending = false;     // guarded by mutex; set before wake is notified
};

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

// The voice has been heard to its end; the decoder thread releases it. Caller
// holds engine.mutex and notifies engine.wake after unlocking.
void end(Engine &engine, Voice *voice)
{
    voice->channel->state = State::Ended;
    voice->releasePending = true;
    removeFromMixing(engine, voice);
    requestWork(engine);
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
            // The decoder thread sleeps until a ring runs low.
            if (!voice.decodedAll.load(std::memory_order_relaxed) && runsLow(engine, voice)) {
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

void decoderThread(Engine *engine)
{
    pthread_setname_np(pthread_self(), "tambrel-decode");
    std::vector<Voice *> work;
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(engine->mutex);
            engine->wake.wait(lock, [engine] { return engine->workPending; });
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
                const bool rewound = voice->decoder->rewind();
                voice->ring.reset();
                voice->decodedAll.store(!rewound, std::memory_order_relaxed);
                if (rewound)
                    fill(*voice, kFirstBlock);
                bool playing;
                int device;
                {
                    std::lock_guard<std::mutex> lock(engine->mutex);
                    voice->restartPending = false;
                    playing = voice->channel->state == State::Playing;
                    device = voice->wantedDevice;
                }
                if (playing)
                    startPlaying(*engine, voice->channel->handle, device);
                continue;
            }
            if (runsLow(*engine, *voice)) {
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

} // namespace

int64_t firstMixTime(DWORD handle)
{
    Engine &engine = *engineInstance();
    std::lock_guard<std::mutex> lock(engine.mutex);
    auto it = engine.channels.find(handle);
    if (it == engine.channels.end() || !it->second.voice)
        return 0;
    return it->second.voice->firstMixed.load(std::memory_order_relaxed);
}

} // namespace tambrel::audio

using namespace tambrel::audio;

BOOL BASS_Init(int device, DWORD freq, DWORD, void *, void *)
{
    Engine &engine = *engineInstance();
    if (engine.ready.load())
        return FALSE;
    if (freq == 0)
        freq = 44100;
    if (device < -1 || freq < 8000 || freq > 192000)
        return FALSE;
    if (!engine.backend) {
        engine.backend = createBackend();
        engine.rate = freq;
        const size_t ring = size_t(freq) * kRingMs / 1000;
        const size_t history = size_t(freq) * kHistoryMs / 1000;
        // Tops a ring up only once it holds less than half of what it can,
        // so files are read in large blocks rather than a little at every
        // wake-up.
        engine.refillBelow = (ring - history) / 2;
        engine.connected = engine.backend->connect(freq, &render, &soundsReturned, &engine);
    }
    // Without a server the library starts all the same, on the default
    // output, and sounds once the backend has connected.
    const int chosen = engine.connected && device > 0 ? device : 0;
    if (engine.connected && chosen >= static_cast<int>(engine.backend->devices().size()))
        return FALSE;
    engine.initDevice = chosen;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        engine.mixing.reserve(4096);
    }
    std::thread(&decoderThread, &engine).detach();
    engine.backend->startOutput(chosen, true);
    engine.ready.store(true);
    return engine.connected ? TRUE : FALSE;
}

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO *info)
{
    Engine &engine = *engineInstance();
    if (!info || !engine.ready.load())
        return FALSE;
    const auto &devices = engine.backend->devices();
    if (device >= devices.size())
        return FALSE;
    info->name = devices[device].name.c_str();
    info->driver = devices[device].driver.c_str();
    info->flags = BASS_DEVICE_ENABLED | (device == 0 ? BASS_DEVICE_DEFAULT : 0u) |
                  (static_cast<int>(device) == engine.initDevice ? BASS_DEVICE_INIT : 0u);
    return TRUE;
}

BOOL BASS_SetVolume(float volume)
{
    if (!(volume >= 0.0f && volume <= 1.0f))
        return FALSE;
    Engine &engine = *engineInstance();
    engine.gain.store(volume * volume * volume);
    if (!engine.ready.load())
        return TRUE;
    // What solo lanes queued far ahead at the old volume is taken back.
    std::vector<std::pair<int, int>> lanes;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        for (Voice *voice : engine.mixing)
            if (voice->lane > 0)
                lanes.emplace_back(voice->device, voice->lane);
    }
    for (const auto &[device, lane] : lanes)
        engine.backend->recall(device, lane);
    return TRUE;
}

BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device)
{
    Engine &engine = *engineInstance();
    if (!engine.ready.load() || device >= engine.backend->devices().size())
        return FALSE;
    int fromDevice = 0;
    int fromLane = 0;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        auto it = engine.channels.find(handle);
        if (it == engine.channels.end() || !it->second.voice ||
            it->second.state == State::Stopped || it->second.state == State::Ended)
            return FALSE;
        Voice *voice = it->second.voice;
        voice->wantedDevice = static_cast<int>(device);
        // One that its shared output has not played yet has nothing to keep
        // whole there, so it does not wait to be heard on the new device.
        if (voice->lane == 0 && (!voice->mixing || voice->mixedOn != voice->device))
            voice->device = voice->wantedDevice;
        if (voice->mixing && voice->lane > 0 && voice->device != voice->wantedDevice) {
            fromDevice = voice->device;
            fromLane = voice->lane;
        }
    }
    // Outside the lock: the backend's own lock is held while render() runs.
    engine.backend->startOutput(static_cast<int>(device), false);
    // Off its solo lane, to the other device's shared output.
    if (fromLane > 0)
        engine.backend->recall(fromDevice, fromLane);
    engine.backend->feed(static_cast<int>(device), 0);
    return TRUE;
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length, DWORD)
{
    Engine &engine = *engineInstance();
    if (!engine.ready.load() || !file)
        return 0;
    std::unique_ptr<ByteSource> source;
    if (mem) {
        if (length == 0 || offset > UINTPTR_MAX - reinterpret_cast<uintptr_t>(file))
            return 0;
        source = ByteSource::fromMemory(static_cast<const char *>(file) + offset,
                                        static_cast<size_t>(length));
    } else {
        source = ByteSource::openFile(static_cast<const char *>(file), offset, length);
    }
    auto decoder = Decoder::open(std::move(source), engine.rate);
    if (!decoder)
        return 0;

    auto *voice = new Voice(engine.rate);
    voice->decoder = std::move(decoder);
    fill(*voice, kFirstBlock);
    if (voice->ring.written() == 0) {
        delete voice;
        return 0;
    }
    voice->device = voice->wantedDevice = engine.initDevice;

    HSTREAM handle;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        if (engine.lastHandle == UINT32_MAX) {
            delete voice;
            return 0;
        }
        handle = ++engine.lastHandle;
        Channel &channel = engine.channels[handle];
        channel.handle = handle;
        channel.voice = voice;
        voice->channel = &channel;
        engine.live.push_back(voice);
        requestWork(engine);
    }
    engine.wake.notify_one();
    return handle;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart)
{
    Engine &engine = *engineInstance();
    int device = -1;  // where it starts, on a lane to be claimed
    int resumed = -1; // where it goes on, on the solo lane being recalled
    int lane = 0;     // that lane
    int dropLane = 0; // the solo lane whose queue a restart drops
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        auto it = engine.channels.find(handle);
        if (it == engine.channels.end() || !it->second.voice)
            return FALSE;
        Channel &channel = it->second;
        Voice *voice = channel.voice;
        if (channel.state == State::Stopped || channel.state == State::Ended)
            return FALSE;
        const bool atStart = voice->ring.consumed() == 0 && !voice->mixing;
        if (channel.state == State::Playing && !restart)
            return TRUE;
        channel.state = State::Playing;
        if (restart && !atStart) {
            if (voice->lane > 0) {
                device = voice->device;
                dropLane = voice->lane;
                voice->lane = 0;
            }
            removeFromMixing(engine, voice);
            voice->restartPending = true;
            requestWork(engine);
        } else if (voice->lane > 0) {
            // Paused just now: it goes on once its lane has been recalled.
            lane = voice->lane;
            resumed = addToMixing(engine, voice);
        } else {
            device = voice->wantedDevice;
        }
    }
    // Outside the lock, as in BASS_ChannelSetDevice.
    if (dropLane > 0) {
        engine.backend->flush(device, dropLane);
        engine.wake.notify_one();
    } else if (resumed >= 0) {
        engine.backend->feed(resumed, lane);
    } else if (device >= 0) {
        startPlaying(engine, handle, device);
    } else {
        engine.wake.notify_one();
    }
    return TRUE;
}

BOOL BASS_ChannelPause(DWORD handle)
{
    Engine &engine = *engineInstance();
    int device = 0;
    int lane = 0; // the solo lane it leaves
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        auto it = engine.channels.find(handle);
        if (it == engine.channels.end() || it->second.state != State::Playing)
            return FALSE;
        it->second.state = State::Paused;
        Voice *voice = it->second.voice;
        removeFromMixing(engine, voice);
        device = voice->device;
        lane = voice->lane;
    }
    // What the lane queued ahead is taken back, so the pause is heard at once
    // and the sound resumes where it was.
    if (lane > 0)
        engine.backend->recall(device, lane);
    return TRUE;
}

BOOL BASS_ChannelStop(DWORD handle)
{
    Engine &engine = *engineInstance();
    int device = -1; // the output it was playing on
    int lane = 0;
    {
        std::lock_guard<std::mutex> lock(engine.mutex);
        auto it = engine.channels.find(handle);
        if (it == engine.channels.end())
            return FALSE;
        Channel &channel = it->second;
        if (channel.state == State::Stopped || channel.state == State::Ended)
            return FALSE;
        channel.state = State::Stopped;
        if (channel.voice) {
            if (channel.voice->mixing) {
                device = channel.voice->device;
                lane = channel.voice->lane;
            }
            removeFromMixing(engine, channel.voice);
            channel.voice->releasePending = true;
            requestWork(engine);
        }
    }
    engine.wake.notify_one();
    // Outside the lock, as in BASS_ChannelSetDevice.
    if (device >= 0)
        engine.backend->flush(device, lane);
    return TRUE;
}
