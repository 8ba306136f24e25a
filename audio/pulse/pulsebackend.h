// The Backend over libpulse; PipeWire is reached through its PulseAudio
// service. Its parts, a file each:
//  - loop.h: the threaded main loop everything runs on, under its lock;
//  - connection.h: the connection, remade whenever it ends, and the sinks;
//  - output.h: one stream, its buffer, running dry and corking;
//  - sharedoutput.h: a device's shared stream (lane 0);
//  - sololane.h: a device's solo lanes, fed far ahead, and their recall;
//  - tuning.h: every buffer and timing constant, with its reason.
// The backend itself opens each device's streams, sends them to the device's
// sink, and runs the silent clock.
#pragma once

#include "connection.h"
#include "engine/backend.h"
#include "loop.h"

#include <memory>
#include <string>
#include <vector>

namespace tambrel::audio {

class Output;
class SharedOutput;
class SoloLane;

class PulseBackend : public Backend, private Connection::Listener
{
public:
    bool connect(unsigned rate, RenderFunction render, ReturnFunction returnSounds,
                 void *context) override;
    const std::vector<OutputDevice> &devices() const override { return devices_; }
    bool startOutput(int device, bool wait) override;
    int claimLane(int device) override;
    void feed(int device, int lane) override;
    void flush(int device, int lane) override;
    void recall(int device, int lane) override;

    // For the outputs, under the main loop lock.
    Loop &loop() { return loop_; }
    const Connection &connection() const { return connection_; }
    unsigned rate() const { return rate_; }
    pa_sample_spec sampleSpec() const { return {PA_SAMPLE_FLOAT32NE, rate_, 2}; }
    // The sink the device's streams go to now; empty: the server's default.
    std::string routeOf(int device) const;
    size_t render(int device, int lane, float *out, size_t frames)
    {
        return render_(engine_, device, lane, out, frames);
    }
    void returnSounds(int device, int lane, size_t unplayed, bool keep)
    {
        returnSounds_(engine_, device, lane, unplayed, keep);
    }
    void streamReady(Output &output);
    // Feeds every running shared stream after a recall on `device`: another
    // device's first, which takes over a sound that was moved there.
    void feedSharedOutputs(int device);
    void startSilentClock();

private:
    void connectionReady() override;
    void connectionLost() override;
    void sinksChanged() override { reroute(); }

    SharedOutput *sharedOf(int device) const;
    SoloLane *soloOf(int device, int lane) const;
    Output *outputOf(int device, int lane) const;
    void open(SharedOutput &shared);
    void openSoloLanes(SharedOutput &shared);
    void reroute();
    static void silentTick(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);

    Loop loop_;
    Connection connection_{loop_, *this};
    // Written by connect() before the loop runs any output, read-only afterwards.
    unsigned rate_ = 44100;
    RenderFunction render_ = nullptr;
    ReturnFunction returnSounds_ = nullptr;
    void *engine_ = nullptr;
    std::vector<OutputDevice> devices_;

    // Guarded by the main loop lock.
    pa_time_event *silentClock_ = nullptr;
    std::unique_ptr<float[]> scratch_;
    // The shared output of each device number (at least device 0), sized by
    // connect(); filled, never emptied.
    std::vector<SharedOutput *> outputs_;
};

} // namespace tambrel::audio
