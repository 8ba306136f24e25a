/*
 * Simulates a sound service on a clock of frames that moves only in advance(). The engine gets the
 * same object as the test through createBackend(), hands over its callbacks in connect(), then
 * starts outputs and claims lanes. advance() pulls samples through render_, picks a sink with
 * sinkOf() and mixes them into that sink's recording in heard_. Solo lanes pass through a queue
 * first, and returnSounds_ tells the engine when one has played out, was recalled or was lost with
 * the connection.
 */
#include "fakebackend.h"

#include <algorithm>

using tambrel::audio::OutputDevice;

FakeBackend &FakeBackend::instance()
{
    // Never deleted, so no destructor runs at exit while the engine may still hold the pointer.
    static FakeBackend *backend = new FakeBackend;
    return *backend;
}

namespace tambrel::audio {
Backend *createBackend()
{
    return &FakeBackend::instance();
}
} // namespace tambrel::audio

void FakeBackend::setSinks(const std::vector<OutputDevice> &sinks, const std::string &defaultSink)
{
    sinks_ = sinks;
    defaultSink_ = defaultSink;
    connected_ = true;
}

void FakeBackend::disconnect()
{
    connected_ = false;
    // What the solo lanes queued goes with the connection.
    for (auto &[key, lane] : lanes_) {
        lane.claimed = false;
        lane.drained = true;
        // Emptied before the callback, which reports 0 unplayed frames and a lost connection.
        lane.queue.clear();
        returnSounds_(context_, key.first, key.second, 0, false);
    }
}

void FakeBackend::setSoloLanes(int count, size_t queued)
{
    soloLanes_ = count;
    queued_ = queued;
    lanes_.clear();
}

void FakeBackend::reconnect()
{
    connected_ = true;
}

void FakeBackend::addSink(const std::string &sink)
{
    sinks_.push_back({sink, sink});
}

void FakeBackend::removeSink(const std::string &sink)
{
    sinks_.erase(std::remove_if(sinks_.begin(), sinks_.end(),
                                [&](const OutputDevice &d) { return d.driver == sink; }),
                 sinks_.end());
    // The default moves to the first sink left, or to none, so sinkOf() does not keep naming the
    // removed one.
    if (defaultSink_ == sink)
        defaultSink_ = sinks_.empty() ? std::string() : sinks_.front().driver;
}

void FakeBackend::setDefaultSink(const std::string &sink)
{
    defaultSink_ = sink;
}

std::string FakeBackend::sinkOf(int device) const
{
    if (!connected_)
        return {};
    std::vector<std::string> present;
    for (const OutputDevice &sink : sinks_)
        present.push_back(sink.driver);
    const std::string route = tambrel::audio::routeFor(devices_, present, device);
    // An empty route means the device has no sink of its own present and follows the default.
    return route.empty() ? defaultSink_ : route;
}

void FakeBackend::advance(size_t frames)
{
    // A sink added late, or back after a removal, gets silence for the time it missed, which keeps
    // frame i at the same moment in every recording.
    for (const OutputDevice &sink : sinks_)
        heard_[sink.driver].resize(2 * now_, 0.0f);
    std::vector<float> block(2 * (frames + queued_));
    const auto hear = [&](int device, const float *samples, size_t count) {
        const std::string sink = sinkOf(device);
        if (sink.empty())
            return;
        std::vector<float> &recording = heard_[sink];
        recording.resize(2 * (now_ + frames), 0.0f);
        // Added, not assigned: several devices and lanes may play on one sink in the same step.
        for (size_t i = 0; i < 2 * count; ++i)
            recording[2 * now_ + i] += samples[i];
    };
    for (int device : outputs_) {
        if (render_(context_, device, 0, block.data(), frames) != tambrel::audio::kNothingPlays)
            hear(device, block.data(), frames);
    }
    for (auto &[key, lane] : lanes_) {
        // Kept `queued_` frames ahead of what is heard.
        const size_t have = lane.queue.size() / 2;
        if (lane.claimed || have > 0) {
            // Tops the queue up to `frames + queued_`. With 480 queued ahead and steps of 100, an
            // empty lane is asked for 580 and keeps 480 after playing; the next step asks for 100,
            // heard 480 frames later.
            const size_t want = frames + queued_ - std::min(have, frames + queued_);
            const size_t got = render_(context_, key.first, key.second, block.data(), want);
            if (got == tambrel::audio::kNothingPlays) {
                lane.claimed = false;
            } else {
                lane.drained = false;
                lane.queue.insert(lane.queue.end(), block.begin(), block.begin() + 2 * got);
            }
        }
        const size_t play = std::min(frames, lane.queue.size() / 2);
        const std::vector<float> heard(lane.queue.begin(), lane.queue.begin() + 2 * play);
        lane.queue.erase(lane.queue.begin(), lane.queue.begin() + 2 * play);
        hear(key.first, heard.data(), play);
        // The engine ran out of sounds earlier, but the lane counts as drained only once its last
        // queued frame is heard.
        if (!lane.claimed && lane.queue.empty() && !lane.drained) {
            lane.drained = true;
            returnSounds_(context_, key.first, key.second, 0, false);
        }
    }
    now_ += frames;
    for (const OutputDevice &sink : sinks_)
        heard_[sink.driver].resize(2 * now_, 0.0f);
}

std::vector<float> FakeBackend::heard(const std::string &sink) const
{
    auto it = heard_.find(sink);
    return it == heard_.end() ? std::vector<float>() : it->second;
}

bool FakeBackend::connect(unsigned, tambrel::audio::RenderFunction render,
                          tambrel::audio::ReturnFunction returnSounds, void *context)
{
    render_ = render;
    returnSounds_ = returnSounds;
    context_ = context;
    if (!connected_)
        return false;
    devices_.push_back({"default", "default"});
    devices_.insert(devices_.end(), sinks_.begin(), sinks_.end());
    return true;
}

bool FakeBackend::startOutput(int device, bool)
{
    outputs_.insert(device);
    return connected_;
}

int FakeBackend::claimLane(int device)
{
    if (!connected_ || !outputs_.count(device))
        return 0;
    // Lanes count from 1 because 0 is the device's ordinary output and also the answer for no free
    // lane. An unclaimed lane still playing its queue is passed over.
    for (int number = 1; number <= soloLanes_; ++number) {
        SoloLane &lane = lanes_[{device, number}];
        if (!lane.claimed && lane.drained) {
            lane.claimed = true;
            return number;
        }
    }
    return 0;
}

void FakeBackend::recall(int device, int number)
{
    auto it = lanes_.find({device, number});
    if (it == lanes_.end())
        return;
    const size_t unplayed = it->second.queue.size() / 2;
    it->second.queue.clear();
    it->second.drained = true;
    // The engine learns how many frames went unheard before it is asked below whether the lane
    // still has something to play.
    returnSounds_(context_, device, number, unplayed, connected_);
    // Rendering 0 frames only asks for the state; the lane stays claimed unless nothing plays.
    // While disconnected, render_ is not called.
    it->second.claimed = connected_ && render_(context_, device, number, nullptr, 0) !=
                                           tambrel::audio::kNothingPlays;
}

void FakeBackend::flush(int device, int lane)
{
    if (lane > 0) {
        recall(device, lane);
        return;
    }
    if (outputs_.count(device) &&
        render_(context_, device, 0, nullptr, 0) == tambrel::audio::kNothingPlays)
        dropped.push_back(device);
}
