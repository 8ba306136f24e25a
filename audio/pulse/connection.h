// The backend's connection to the sound server, remade whenever it ends: a
// server that crashes, restarts or starts after the program must not silence
// the board for good. The first retry is at once, the next ones further apart
// each time, up to kMaxRetry. Keeps the server's sink list current.
#pragma once

#include "engine/backend.h"
#include "loop.h"

#include <pulse/pulseaudio.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace tambrel::audio {

// Everything here runs under the main loop lock.
class Connection
{
public:
    // What the connection tells its owner, on the loop thread.
    class Listener
    {
    public:
        // Connected, with the sinks listed: open the streams.
        virtual void connectionReady() = 0;
        // The context is about to go: let go of every stream.
        virtual void connectionLost() = 0;
        // A sink came or went.
        virtual void sinksChanged() = 0;

    protected:
        ~Listener() = default;
    };

    Connection(Loop &loop, Listener &listener) : loop_(loop), listener_(listener) {}

    // The first attempt; later ones follow by themselves.
    void attempt();

    pa_context *context() const { return context_; }
    // Connected, and the sinks are listed.
    bool ready() const { return ready_; }
    // The first attempt connected or failed.
    bool firstDone() const { return firstDone_; }
    // Stops a listing that answers late from adding to firstListing().
    void closeFirstListing() { firstDone_ = true; }
    // The server is PipeWire's PulseAudio service.
    bool pipewire() const { return pipewire_; }
    // The sinks in the first listing's order.
    const std::vector<OutputDevice> &firstListing() const { return firstListing_; }
    // The names of the sinks the server has now.
    std::vector<std::string> presentSinks() const;

private:
    void lost();
    void scheduleRetry();

    static void contextState(pa_context *, void *self);
    static void serverInfo(pa_context *, const pa_server_info *info, void *self);
    static void sinkListed(pa_context *, const pa_sink_info *info, int eol, void *self);
    static void sinkAdded(pa_context *, const pa_sink_info *info, int eol, void *self);
    static void sinkEvent(pa_context *, pa_subscription_event_type_t type, uint32_t index,
                          void *self);
    static void retryDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);

    Loop &loop_;
    Listener &listener_;
    pa_context *context_ = nullptr; // null between attempts
    bool ready_ = false;
    bool firstDone_ = false;
    bool pipewire_ = false;
    pa_usec_t retryDelay_ = 0;
    pa_time_event *retry_ = nullptr;
    std::unordered_map<uint32_t, std::string> sinks_; // by the server's index
    std::vector<OutputDevice> firstListing_;
};

} // namespace tambrel::audio
