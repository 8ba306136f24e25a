// A sound service in the test's hands, linked in place of the real backend:
// sinks that come and go, a connection that fails and comes back, and outputs
// that render only when the test advances time. Everything runs on the test's
// thread, so what the engine plays can be checked frame by frame.
#pragma once

#include "engine/backend.h"

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

class FakeBackend : public tambrel::audio::Backend
{
public:
    // The one the engine creates.
    static FakeBackend &instance();

    // What the service looks like when the engine first connects.
    void setSinks(const std::vector<tambrel::audio::OutputDevice> &sinks,
                  const std::string &defaultSink);

    // The service goes away (outputs are then rendered and thrown away, as
    // the real backend does) and comes back with whatever sinks it has then.
    void disconnect();
    void reconnect();
    bool isConnected() const { return connected_; }
    void addSink(const std::string &sink);
    void removeSink(const std::string &sink);
    void setDefaultSink(const std::string &sink);

    // Gives each device `count` solo lanes (none at first), each fed
    // `queued` frames ahead: what a lane renders is heard `queued` frames of
    // time later, unless the lane is recalled first.
    void setSoloLanes(int count, size_t queued);

    // Renders `frames` frames on every output the engine started. Every sink
    // records them (silence where nothing plays), so frame i of a recording
    // is the i-th frame of time since the backend was made.
    void advance(size_t frames);
    // Interleaved stereo frames each sink has received; empty for unknown sinks.
    std::vector<float> heard(const std::string &sink) const;
    size_t now() const { return now_; }
    // Where the output of `device` plays now; empty while disconnected.
    std::string sinkOf(int device) const;

    bool connect(unsigned rate, tambrel::audio::RenderFunction render,
                 tambrel::audio::ReturnFunction returnSounds, void *context) override;
    const std::vector<tambrel::audio::OutputDevice> &devices() const override { return devices_; }
    bool startOutput(int device, bool wait) override;
    int claimLane(int device) override;
    // Renders nothing: time moves only in advance().
    void feed(int, int) override {}
    // Lane 0 queues nothing here; records the devices whose queue the real
    // service would drop. A solo lane is recalled.
    void flush(int device, int lane) override;
    void recall(int device, int lane) override;
    std::vector<int> dropped;

private:
    tambrel::audio::RenderFunction render_ = nullptr;
    tambrel::audio::ReturnFunction returnSounds_ = nullptr;
    void *context_ = nullptr;
    bool connected_ = false;
    std::vector<tambrel::audio::OutputDevice> sinks_;
    std::string defaultSink_;
    std::vector<tambrel::audio::OutputDevice> devices_;
    std::set<int> outputs_;
    struct SoloLane
    {
        bool claimed = false;
        bool drained = true;     // played out all it was given, and said so
        std::deque<float> queue; // rendered, not yet heard
    };
    std::map<std::pair<int, int>, SoloLane> lanes_; // by device and lane
    int soloLanes_ = 0;
    size_t queued_ = 0;
    std::map<std::string, std::vector<float>> heard_;
    size_t now_ = 0;
};
