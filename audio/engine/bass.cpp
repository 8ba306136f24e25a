// The calls of bass.h, over the engine (engine.h).
#include "bass.h"

#include "bass_probe.h"
#include "engine.h"

#include <algorithm>
#include <mutex>
#include <thread>

namespace tambrel::audio {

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
        // The decoder thread is woken once a ring holds less than half of
        // what it can, and then tops up every ring down by a quarter: files
        // are read in large blocks, and voices drain in step.
        engine.refillBelow = (ring - history) / 2;
        engine.topUpBelow = (ring - history) * 3 / 4;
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
