// The Backend over WASAPI in shared mode. One audio thread, registered with
// MMCSS as "Pro Audio", serves one event-driven stream per device in use,
// each keeping at most two periods queued, so that there is no need for solo
// lanes: every sound plays on lane 0. The thread owns every COM object, in
// its own multithreaded apartment; the Backend calls only post to it.
//
// A stream is started over, at a moment nothing plays on it, soon after it
// opens and after any fill that came late: one that ran dry under Wine keeps
// silence queued ahead of every later sound.
//
// A stream whose endpoint or service goes away is closed and opened again
// every kReopenAfter; meanwhile the silent clock renders its device at the
// output rate and throws the samples away, so sounds keep time. A device
// whose endpoint is gone plays on the default one until it comes back.
#pragma once

#include "endpoints.h"
#include "endpointstream.h"
#include "engine/backend.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tambrel::audio {

class WasapiBackend : public Backend
{
public:
    bool connect(unsigned rate, RenderFunction render, ReturnFunction returnSounds,
                 void *context) override;
    const std::vector<OutputDevice> &devices() const override { return devices_; }
    bool startOutput(int device, bool wait) override;
    int claimLane(int) override { return 0; }
    void feed(int device, int lane) override;
    void flush(int device, int lane) override;
    void recall(int, int) override {}

private:
    using Clock = std::chrono::steady_clock;

    struct Output
    {
        explicit Output(int number) : device(number) {}
        // Makes `opened` its stream, playing on `id` from `now`.
        void takeStream(std::unique_ptr<EndpointStream> opened, const std::string &id,
                        Clock::time_point now)
        {
            stream = std::move(opened);
            endpoint = id;
            openedAt = servedAt = now;
            settled = 0;
            cameLate = false;
        }
        const int device;
        std::unique_ptr<EndpointStream> stream; // null while closed
        std::string endpoint;                   // the id it plays on while open
        bool tried = false;                     // an open was tried since startOutput()
        bool flushAsked = false;
        Clock::time_point openedAt;    // when its stream opened
        size_t settled = 0;            // times its stream was started over since
        Clock::time_point servedAt;    // the last time its stream was served
        bool cameLate = false;         // a fill came late: to be started over
        Clock::time_point lateAt;      // when it last did
        Clock::time_point triedAt;     // the last open attempt
        Clock::time_point silentStart; // silent clock: start of this run
        uint64_t silentFrames = 0;     // frames rendered since silentStart
    };

    void run();
    void serve(Output &output, Clock::time_point now);
    void open(Output &output, Clock::time_point now);
    void close(Output &output, Clock::time_point now);
    void reroute(Clock::time_point now);
    void renderSilently(Output &output, Clock::time_point now);

    // Written by connect() and the audio thread before connect() returns,
    // read-only afterwards.
    unsigned rate_ = 44100;
    RenderFunction render_ = nullptr;
    void *engine_ = nullptr;
    std::vector<OutputDevice> devices_;
    HANDLE wake_ = nullptr; // auto-reset: a request or a notification

    std::mutex mutex_;             // guards everything below; the audio thread renders under it
    std::condition_variable done_; // an output opened or failed, or the first listing ended
    bool listed_ = false;
    bool connected_ = false;
    Endpoints endpoints_;                          // the audio thread's only
    std::vector<std::unique_ptr<Output>> outputs_; // by device number; filled, never emptied
    std::unique_ptr<float[]> scratch_;
    Clock::time_point checkedAt_; // the last look at the endpoints
};

} // namespace tambrel::audio
