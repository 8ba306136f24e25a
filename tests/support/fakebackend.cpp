#include "fakebackend.h"

#include <algorithm>

using tambrel::audio::OutputDevice;

FakeBackend &FakeBackend::instance()
{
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
    return route.empty() ? defaultSink_ : route;
}

void FakeBackend::advance(size_t frames)
{
    for (const OutputDevice &sink : sinks_)
        heard_[sink.driver].resize(2 * now_, 0.0f);
    std::vector<float> block(2 * frames);
    for (int device : outputs_) {
        if (!render_(context_, device, block.data(), frames))
            continue;
        const std::string sink = sinkOf(device);
        if (sink.empty())
            continue;
        std::vector<float> &recording = heard_[sink];
        recording.resize(2 * (now_ + frames), 0.0f);
        for (size_t i = 0; i < block.size(); ++i)
            recording[2 * now_ + i] += block[i];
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

bool FakeBackend::connect(unsigned, tambrel::audio::RenderFunction render, void *context)
{
    render_ = render;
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

void FakeBackend::dropQueued(int device)
{
    if (outputs_.count(device) && !render_(context_, device, nullptr, 0))
        dropped.push_back(device);
}
