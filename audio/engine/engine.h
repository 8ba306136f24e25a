// The engine behind bass.h: handle table, mixer and decoder thread.
//
// Threads (audio/README.md has the whole map):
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
#pragma once

#include "bass.h"

#include "backend.h"
#include "decode/decoder.h"
#include "framering.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace tambrel::audio {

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
    size_t topUpBelow = 0;      // likewise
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

// The one engine, made by the first call that needs it.
Engine *engineInstance();

// Each of these is called with engine.mutex held.
void requestWork(Engine &engine);
void removeFromMixing(Engine &engine, Voice *voice);
int addToMixing(Engine &engine, Voice *voice);
bool exhausted(const Voice &voice);
bool runsLow(const Engine &engine, const Voice &voice);
bool worthToppingUp(const Engine &engine, const Voice &voice);
void end(Engine &engine, Voice *voice);

// Decodes into the voice's ring, decoder side only; without engine.mutex.
void fill(Voice &voice, size_t maxFrames);

// Called without engine.mutex held.
void startPlaying(Engine &engine, DWORD handle, int device);

// The backend's two callbacks; see RenderFunction and ReturnFunction.
size_t render(void *context, int device, int lane, float *out, size_t frames);
void soundsReturned(void *context, int device, int lane, size_t unplayed, bool keep);

// The decoder thread's body; runs until exit.
void decoderThread(Engine *engine);

} // namespace tambrel::audio
