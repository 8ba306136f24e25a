// PulseAudio backend: one threaded main loop; per device in use, a shared
// stream (lane 0) with a few tens of milliseconds of target buffer and a pool
// of solo streams (lanes 1 and up) fed 200 ms ahead. PipeWire is reached
// through its PulseAudio service.
//
// With nothing to play, a stream writes nothing and runs dry: the server
// plays silence and stops asking for data, which costs no CPU. The prebuffer
// is one frame, so the server waits in place while dry and plays whatever is
// written next at once, rewinding the sink for it. (With no prebuffer it
// would run on through silence, drop the next writes as late and keep asking
// for data.) So feed() hands a new sound over straight away instead of
// queueing it behind silence. After a quiet spell a stream is corked, so that
// the sink can suspend and PipeWire's graph goes back to its own pace; feed()
// uncorks it.
//
// Every stream asks the server for data a fixed amount at a time (early
// requests), and the sink wakes that often: PulseAudio paces it by the
// smallest request of any stream on it, corked ones too, and PipeWire runs
// its whole graph at it. The amount is the smallest that keeps PipeWire's
// quantum at 512 frames, and a little less on PulseAudio. There the sink's
// period is also how late a sound started by a rewind reaches its monitor,
// which is how a streaming program hears a virtual sink; so only the shared
// stream asks that little, and solo streams, fed far ahead anyway, ask 100 ms
// at a time, which spares the server and us most wake-ups.
//
// A sound alone on a solo stream therefore starts at once whatever else
// plays, and its long queue rides out a late wake-up of ours. The shared stream
// takes the sounds for which no solo stream is free, and those moved or
// paused off their solo stream. release() flushes the solo stream and asks the
// server how much it dropped, so that the sound steps back by exactly that
// much; after a change of volume it goes on on the same stream.
//
// The connection is remade whenever it ends: a server that crashes, restarts
// or starts after the program must not silence the board for good. Between
// connections, and until a reopened stream runs, the silent clock renders each
// output at its rate into a scratch buffer.
//
// Everything here runs under the main loop lock: callbacks on the loop thread,
// the Backend calls on the caller's thread. So the render function never runs
// on two threads at once.
#include "engine/backend.h"
#include "realtime.h"
#include "tuning.h"

#include <pulse/pulseaudio.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace tambrel::audio {
namespace {

constexpr size_t kScratchFrames = 1024;
constexpr const char *kDefaultName = "默认输出设备";

class PulseBackend;

// All fields guarded by the main loop lock.
struct Output
{
    PulseBackend *backend = nullptr;
    int device = 0;
    pa_stream *stream = nullptr; // null between connections
    std::string sink;            // where it was sent; empty: the server's default
    bool running = false;        // the stream is ready and asks for samples
    bool dry = false;            // the last render had nothing to play
    bool corked = false;
    pa_time_event *corkTimer = nullptr; // armed when the output runs dry
    pa_usec_t target = kTargetLatency;  // queued at the server while playing
    pa_usec_t calmSince = 0;            // last underrun or change of target
    pa_usec_t lateFrom = 0;             // underflows before this time are not lateness
    pa_usec_t openedAt = 0;             // when the stream was last asked for
    pa_usec_t silentStart = 0;          // silent clock: start of the current run, 0 when stopped
    uint64_t silentFrames = 0;          // frames rendered since silentStart

    // Solo lanes only.
    int lane = 0;                // 0 for the shared stream
    bool claimed = false;        // reserved for a sound until it says nothing plays
    bool drained = false;        // nothing of an earlier sound is queued at the server
    bool releasing = false;      // flushed; waits to hear how much that dropped
    int64_t writeIndex = 0;      // the server's write index, in bytes, as far as we know
    std::vector<Output *> lanes; // of the shared stream: its device's solo lanes; never emptied
};

class PulseBackend : public Backend
{
public:
    bool connect(unsigned rate, RenderFunction render, ReleaseFunction release,
                 void *context) override;
    const std::vector<OutputDevice> &devices() const override { return devices_; }
    bool startOutput(int device, bool wait) override;
    int claimLane(int device) override;
    void feed(int device, int lane) override;
    void dropQueued(int device, int lane) override;
    void release(int device, int lane) override;

private:
    // Each of these runs under the main loop lock.
    void attempt();
    void lost();
    void scheduleRetry();
    Output *outputOf(int device, int lane) const;
    void open(Output *output);
    void openSoloLanes(Output *shared);
    void drop(Output *output);
    static void disconnectStream(pa_stream *stream);
    void releaseLane(Output *solo);
    void finishRelease(Output *solo, size_t unplayed);
    void feedNow(Output *output);
    void laneDrained(Output *solo);
    void reroute();
    void startSilentClock();
    void write(Output *output, size_t bytes);
    void runDry(Output *output);
    static void expectUnderflows(Output *output);
    pa_buffer_attr bufferFor(const Output *output) const;
    void retarget(Output *output, pa_usec_t target);
    std::vector<std::string> presentSinks() const;
    pa_time_event *timer(pa_usec_t delay, pa_time_event_cb_t callback, void *userdata);
    void restart(pa_time_event *event, pa_usec_t delay);
    pa_sample_spec sampleSpec() const { return {PA_SAMPLE_FLOAT32NE, rate_, 2}; }

    static void contextState(pa_context *, void *self);
    static void sinkListed(pa_context *, const pa_sink_info *info, int eol, void *self);
    static void sinkAdded(pa_context *, const pa_sink_info *info, int eol, void *self);
    static void sinkEvent(pa_context *, pa_subscription_event_type_t type, uint32_t index,
                          void *self);
    static void streamState(pa_stream *, void *output);
    static void streamWrite(pa_stream *, size_t bytes, void *output);
    static void streamUnderflow(pa_stream *, void *output);
    static void flushMeasured(pa_stream *stream, int success, void *output);
    static void serverInfo(pa_context *, const pa_server_info *info, void *self);
    static void loopStarted(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);
    static void retryDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);
    static void silentTick(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);
    static void corkDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *output);
    static void timedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);

    // Waits under the main loop lock until `done` holds or the time is up.
    template <typename Done> bool waitFor(Done done);

    pa_threaded_mainloop *loop_ = nullptr;
    pa_mainloop_api *api_ = nullptr;
    unsigned rate_ = 44100; // written by connect() before the loop starts
    RenderFunction render_ = nullptr;
    ReleaseFunction releaseSounds_ = nullptr;
    void *renderContext_ = nullptr;
    pid_t loopThread_ = 0; // written once on the loop thread, read by connect() under the lock

    // Guarded by the main loop lock.
    pa_context *context_ = nullptr; // null between attempts
    bool ready_ = false;            // connected, and the sinks are listed
    bool firstDone_ = false;        // the first attempt connected or failed
    bool timeUp_ = false;
    bool pipewire_ = false; // the server is PipeWire's PulseAudio service
    pa_usec_t retryDelay_ = 0;
    pa_time_event *retry_ = nullptr;
    pa_time_event *silentClock_ = nullptr;
    std::unordered_map<uint32_t, std::string> sinks_; // the server's sinks by index
    std::vector<OutputDevice> firstListing_;          // sinks in the first listing's order
    std::unique_ptr<float[]> scratch_{new float[2 * kScratchFrames]};
    // Written by connect() before it returns, read-only afterwards.
    std::vector<OutputDevice> devices_;
    // The shared stream of each device number (at least device 0); filled,
    // never emptied.
    std::vector<Output *> outputs_;
};

pa_time_event *PulseBackend::timer(pa_usec_t delay, pa_time_event_cb_t callback, void *userdata)
{
    // Main loop timers run on the wall clock; durations are measured on
    // pa_rtclock_now(), so a clock step only moves one tick.
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), delay);
    return api_->time_new(api_, &when, callback, userdata);
}

void PulseBackend::restart(pa_time_event *event, pa_usec_t delay)
{
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), delay);
    api_->time_restart(event, &when);
}

void PulseBackend::attempt()
{
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tambrel");
    // No media role: "event" would tie the board to the alert-sound volume,
    // "music" would be muted whenever a call starts (module-role-cork). See
    // tst_streamrole.
    context_ = pa_context_new_with_proplist(api_, "Tambrel", props);
    pa_proplist_free(props);
    if (!context_) {
        firstDone_ = true;
        scheduleRetry();
        return;
    }
    pa_context_set_state_callback(context_, &PulseBackend::contextState, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        lost();
}

void PulseBackend::contextState(pa_context *context, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        pa_context_set_subscribe_callback(context, &PulseBackend::sinkEvent, backend);
        if (pa_operation *op =
                pa_context_subscribe(context, PA_SUBSCRIPTION_MASK_SINK, nullptr, nullptr))
            pa_operation_unref(op);
        backend->sinks_.clear();
        // Answered before the sink list, which opens the streams.
        if (pa_operation *op =
                pa_context_get_server_info(context, &PulseBackend::serverInfo, backend))
            pa_operation_unref(op);
        if (pa_operation *op =
                pa_context_get_sink_info_list(context, &PulseBackend::sinkListed, backend))
            pa_operation_unref(op);
        else
            backend->lost();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        backend->lost();
    }
    pa_threaded_mainloop_signal(backend->loop_, 0);
}

void PulseBackend::serverInfo(pa_context *context, const pa_server_info *info, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    if (context == backend->context_ && info)
        backend->pipewire_ = info->server_name && std::strstr(info->server_name, "PipeWire");
}

void PulseBackend::sinkListed(pa_context *context, const pa_sink_info *info, int eol, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    if (context != backend->context_)
        return;
    if (eol) {
        backend->ready_ = true;
        backend->firstDone_ = true;
        backend->retryDelay_ = 0;
        for (Output *output : backend->outputs_) {
            if (output)
                backend->open(output);
        }
        pa_threaded_mainloop_signal(backend->loop_, 0);
        return;
    }
    if (!info || !info->name)
        return;
    backend->sinks_[info->index] = info->name;
    if (!backend->firstDone_)
        backend->firstListing_.push_back(
            {info->description && *info->description ? info->description : info->name, info->name});
}

void PulseBackend::sinkAdded(pa_context *context, const pa_sink_info *info, int eol, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    if (context != backend->context_ || eol || !info || !info->name)
        return;
    backend->sinks_[info->index] = info->name;
    backend->reroute();
}

void PulseBackend::sinkEvent(pa_context *context, pa_subscription_event_type_t type, uint32_t index,
                             void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        if (pa_operation *op =
                pa_context_get_sink_info_by_index(context, index, &PulseBackend::sinkAdded, self))
            pa_operation_unref(op);
    } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        // The server has moved our streams off it already.
        backend->sinks_.erase(index);
        backend->reroute();
    }
}

std::vector<std::string> PulseBackend::presentSinks() const
{
    std::vector<std::string> names;
    names.reserve(sinks_.size());
    for (const auto &entry : sinks_)
        names.push_back(entry.second);
    return names;
}

// Sends each output back to its own sink once the server has it again. The
// stream is made anew on that sink rather than moved: servers remember moves
// (PulseAudio's module-stream-restore, WirePlumber's restore) and would send
// the board's other outputs, the default one too, after it.
//
// A solo stream on the wrong sink lets its sound go to the shared stream,
// which is sent back with it, and is made anew once free.
void PulseBackend::reroute()
{
    const std::vector<std::string> present = presentSinks();
    for (Output *shared : outputs_) {
        if (!shared)
            continue;
        const std::string wanted = routeFor(devices_, present, shared->device);
        for (Output *output : shared->lanes) {
            if (!output->running || output->releasing || wanted == output->sink)
                continue;
            if (wanted.empty())
                output->sink = wanted;
            else if (output->claimed || !output->drained)
                releaseLane(output);
            else {
                drop(output);
                open(output);
            }
        }
        if (!shared->running || wanted == shared->sink)
            continue;
        if (wanted.empty()) {
            // Its sink is gone; the server has moved the stream to the default.
            shared->sink = wanted;
            continue;
        }
        drop(shared);
        open(shared);
    }
}

void PulseBackend::lost()
{
    if (!context_)
        return;
    ready_ = false;
    firstDone_ = true;
    for (Output *shared : outputs_) {
        if (!shared)
            continue;
        // Solo lanes first: their sounds go on in the shared stream's silence.
        for (Output *solo : shared->lanes)
            drop(solo);
        drop(shared);
    }
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    sinks_.clear();
    scheduleRetry();
}

void PulseBackend::scheduleRetry()
{
    if (retry_)
        return;
    retry_ = timer(retryDelay_, &PulseBackend::retryDue, this);
    retryDelay_ = std::clamp(2 * retryDelay_, kFirstRetry, kMaxRetry);
}

void PulseBackend::retryDue(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                            void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    api->time_free(event);
    backend->retry_ = nullptr;
    backend->attempt();
}

Output *PulseBackend::outputOf(int device, int lane) const
{
    if (device < 0 || device >= static_cast<int>(outputs_.size()) || !outputs_[device])
        return nullptr;
    Output *shared = outputs_[device];
    if (lane == 0)
        return shared;
    if (lane < 0 || lane > static_cast<int>(shared->lanes.size()))
        return nullptr;
    return shared->lanes[lane - 1];
}

void PulseBackend::open(Output *output)
{
    if (output->lane == 0)
        startSilentClock();
    if (!ready_ || output->stream)
        return;
    output->openedAt = pa_rtclock_now();
    const pa_sample_spec spec = sampleSpec();
    // Each device's streams are its own for PulseAudio's memory of streams,
    // so that a device moved by hand in a mixer takes no other along.
    pa_proplist *props = pa_proplist_new();
    pa_proplist_setf(props, "module-stream-restore.id", "tambrel-device-%d", output->device);
    pa_stream *stream =
        pa_stream_new_with_proplist(context_, "Sound effects", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, &PulseBackend::streamState, output);
    pa_stream_set_write_callback(stream, &PulseBackend::streamWrite, output);
    pa_stream_set_underflow_callback(stream, &PulseBackend::streamUnderflow, output);
    const pa_buffer_attr attr = bufferFor(output);
    // An empty route names no sink, so the server moves the stream with the default.
    output->sink = routeFor(devices_, presentSinks(), output->device);
    // No automatic timing updates: each is a round trip to the server, and
    // only a release needs one. A stream starts corked, and costs nothing
    // until it plays.
    const pa_stream_flags_t flags =
        pa_stream_flags_t(PA_STREAM_EARLY_REQUESTS | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream, output->sink.empty() ? nullptr : output->sink.c_str(),
                                   &attr, flags, nullptr, nullptr) < 0) {
        disconnectStream(stream);
        return;
    }
    output->stream = stream;
    output->dry = false;
    expectUnderflows(output);
    output->corked = true;
    output->claimed = false;
    output->drained = true;
    output->releasing = false;
    output->writeIndex = 0;
}

// Keeps the solo streams of the device open. The server makes streams one
// after another, so they are opened one at a time, and only once the shared
// stream runs: the shared stream of another device, which a sound may be
// moving to, waits behind one solo stream at most.
void PulseBackend::openSoloLanes(Output *shared)
{
    if (!ready_ || !shared->running)
        return;
    for (const Output *solo : shared->lanes)
        if (solo->stream && !solo->running)
            return;
    for (Output *solo : shared->lanes) {
        if (!solo->stream) {
            open(solo);
            return;
        }
    }
    if (shared->lanes.size() >= (pipewire_ ? kSoloLanesPipeWire : kSoloLanesPulse))
        return;
    auto *solo = new Output;
    solo->backend = this;
    solo->device = shared->device;
    solo->lane = static_cast<int>(shared->lanes.size()) + 1;
    shared->lanes.push_back(solo);
    open(solo);
}

// Disconnects and frees a stream; none of its callbacks runs any more.
void PulseBackend::disconnectStream(pa_stream *stream)
{
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

// Lets go of the output's stream; the silent clock takes over until a new one
// runs. A solo lane's sounds, whose queue went with the stream, go to the
// shared stream of their device first.
void PulseBackend::drop(Output *output)
{
    if (output->stream) {
        disconnectStream(output->stream);
        output->stream = nullptr;
    }
    output->running = false;
    if (output->lane > 0) {
        output->claimed = false;
        output->releasing = false;
        releaseSounds_(renderContext_, output->device, output->lane, 0, false);
        return;
    }
    output->silentStart = pa_rtclock_now();
    output->silentFrames = 0;
    startSilentClock();
}

void PulseBackend::streamState(pa_stream *stream, void *userdata)
{
    auto *output = static_cast<Output *>(userdata);
    PulseBackend *backend = output->backend;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        output->running = true;
        output->silentStart = 0;
        // The sink may have come back while the stream was being made.
        backend->reroute();
        // Sounds that played on in the silence while the shared stream was
        // made go on here; corked, it asks for nothing.
        if (output->lane == 0 && output->running &&
            backend->render_(backend->renderContext_, output->device, 0, nullptr, 0) !=
                kNothingPlays)
            backend->feedNow(output);
        if (output->running)
            backend->openSoloLanes(backend->outputs_[output->device]);
    } else if (!PA_STREAM_IS_GOOD(state)) {
        // Its sink vanished while it was made, say; tried again by the silent clock.
        backend->drop(output);
    }
    pa_threaded_mainloop_signal(backend->loop_, 0);
}

pa_buffer_attr PulseBackend::bufferFor(const Output *output) const
{
    const pa_sample_spec spec = sampleSpec();
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // Waits in place when it runs dry; see the top of this file.
    attr.prebuf = static_cast<uint32_t>(pa_frame_size(&spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(
        pa_usec_to_bytes(output->lane > 0 ? kSoloQueue : output->target, &spec));
    // Rounded up: PipeWire rounds a request of a hair under 512 frames at
    // 48 kHz down to a 256-frame quantum.
    const uint64_t request = pipewire_          ? kRequestPipeWire
                             : output->lane > 0 ? kSoloRequestPulse
                                                : kRequestPulse;
    attr.minreq = static_cast<uint32_t>((request * rate_ + 47999) / 48000 + 1) * attr.prebuf;
    return attr;
}

void PulseBackend::retarget(Output *output, pa_usec_t target)
{
    output->target = target;
    output->calmSince = pa_rtclock_now();
    expectUnderflows(output);
    const pa_buffer_attr attr = bufferFor(output);
    if (pa_operation *op = pa_stream_set_buffer_attr(output->stream, &attr, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseBackend::streamUnderflow(pa_stream *, void *userdata)
{
    auto *output = static_cast<Output *>(userdata);
    // A solo stream's queue is long enough as it is; once dry, it has played
    // out the last of its sound.
    if (output->lane > 0) {
        if (output->dry)
            output->backend->laneDrained(output);
        return;
    }
    // Running dry when nothing plays is what the output is meant to do. Just
    // after it starts again, the server reports the underflow it had while
    // dry, or the one a flush of its queue left, only once the first samples
    // are on their way; and one late wake-up can leave more than one underflow
    // while a new target takes effect. None of these is a new lateness.
    if (output->dry || pa_rtclock_now() < output->lateFrom)
        return;
    if (output->target < kMaxTargetLatency)
        output->backend->retarget(output, std::min(2 * output->target, kMaxTargetLatency));
    else
        output->calmSince = pa_rtclock_now();
}

void PulseBackend::streamWrite(pa_stream *, size_t bytes, void *userdata)
{
    auto *output = static_cast<Output *>(userdata);
    output->backend->write(output, bytes);
}

void PulseBackend::loopStarted(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                               void *self)
{
    api->time_free(event);
    auto *backend = static_cast<PulseBackend *>(self);
    backend->loopThread_ = static_cast<pid_t>(syscall(SYS_gettid));
    pa_threaded_mainloop_signal(backend->loop_, 0);
}

void PulseBackend::write(Output *output, size_t bytes)
{
    constexpr size_t frameBytes = 2 * sizeof(float);
    if (output->releasing)
        return;
    void *data = nullptr;
    if (pa_stream_begin_write(output->stream, &data, &bytes) < 0 || !data)
        return;
    const size_t frames = render_(renderContext_, output->device, output->lane,
                                  static_cast<float *>(data), bytes / frameBytes);
    if (frames == kNothingPlays) {
        pa_stream_cancel_write(output->stream);
        output->claimed = false;
        if (!output->dry && !output->corked)
            runDry(output);
        return;
    }
    // A solo lane whose decoder is behind is fed again once it caught up.
    if (frames == 0) {
        pa_stream_cancel_write(output->stream);
        return;
    }
    if (output->dry) {
        output->dry = false;
        expectUnderflows(output);
    }
    output->drained = false;
    pa_stream_write(output->stream, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    output->writeIndex += static_cast<int64_t>(frames * frameBytes);
    if (output->lane == 0 && output->target > kTargetLatency &&
        pa_rtclock_now() - output->calmSince >= kCalmSpell)
        retarget(output, std::max(output->target / 2, kTargetLatency));
    if (output->corked) {
        output->corked = false;
        if (pa_operation *op = pa_stream_cork(output->stream, 0, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

// For two targets from now, underflows are the output settling after it
// started, woke from dry or retargeted, not lateness.
void PulseBackend::expectUnderflows(Output *output)
{
    output->lateFrom = pa_rtclock_now() + 2 * output->target;
}

// The output has nothing to play: underflows are expected from now on, and
// the quiet spell that ends in corking starts.
void PulseBackend::runDry(Output *output)
{
    output->dry = true;
    // A solo stream first waits for its queue to play out.
    const pa_usec_t quiet = output->drained ? kCorkAfter : kSoloQueueMost * 5 / 4;
    if (output->corkTimer)
        restart(output->corkTimer, quiet);
    else
        output->corkTimer = timer(quiet, &PulseBackend::corkDue, output);
}

void PulseBackend::corkDue(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                           void *userdata)
{
    api->time_free(event);
    auto *output = static_cast<Output *>(userdata);
    output->corkTimer = nullptr;
    // Every time the output runs dry the timer starts again, so a dry output
    // has been quiet for the whole spell.
    if (!output->running || !output->dry || output->corked || output->claimed || output->releasing)
        return;
    // Without word of its underflow, a queue's length after it ran dry.
    if (output->lane > 0 && !output->drained) {
        output->backend->laneDrained(output);
        output->corkTimer = output->backend->timer(kCorkAfter, &PulseBackend::corkDue, output);
        return;
    }
    output->corked = true;
    if (pa_operation *op = pa_stream_cork(output->stream, 1, nullptr, nullptr))
        pa_operation_unref(op);
}

void PulseBackend::startSilentClock()
{
    if (!silentClock_)
        silentClock_ = timer(kSilentTick, &PulseBackend::silentTick, this);
}

void PulseBackend::silentTick(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                              void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    const pa_usec_t now = pa_rtclock_now();
    bool waiting = false;
    for (Output *output : backend->outputs_) {
        if (!output || output->running)
            continue;
        waiting = true;
        if (backend->ready_ && !output->stream && now - output->openedAt >= kReopenAfter)
            backend->open(output);
        // A stream being made on a connected server is not rendered: the
        // sounds moving to it keep playing where they are until it runs.
        if (backend->ready_ && output->stream)
            continue;
        if (output->silentStart == 0) {
            output->silentStart = now;
            output->silentFrames = 0;
            continue;
        }
        const uint64_t due = (now - output->silentStart) * backend->rate_ / PA_USEC_PER_SEC;
        while (output->silentFrames < due) {
            const size_t frames =
                static_cast<size_t>(std::min<uint64_t>(due - output->silentFrames, kScratchFrames));
            backend->render_(backend->renderContext_, output->device, 0, backend->scratch_.get(),
                             frames);
            output->silentFrames += frames;
        }
    }
    if (!waiting) {
        api->time_free(event);
        backend->silentClock_ = nullptr;
        return;
    }
    backend->restart(event, kSilentTick);
}

void PulseBackend::timedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    backend->timeUp_ = true;
    pa_threaded_mainloop_signal(backend->loop_, 0);
}

template <typename Done> bool PulseBackend::waitFor(Done done)
{
    timeUp_ = false;
    pa_time_event *deadline = timer(kConnectTimeout, &PulseBackend::timedOut, this);
    while (!done() && !timeUp_)
        pa_threaded_mainloop_wait(loop_);
    if (deadline)
        api_->time_free(deadline);
    return done();
}

// Writes what the running stream can take now. A corked stream asks for
// nothing; it gets its queue's worth and is uncorked once that is written.
void PulseBackend::feedNow(Output *output)
{
    size_t bytes = pa_stream_writable_size(output->stream);
    if (output->corked && bytes != static_cast<size_t>(-1)) {
        const pa_sample_spec spec = sampleSpec();
        bytes = std::max<size_t>(bytes, bufferFor(output).tlength);
        bytes = std::max(bytes, pa_usec_to_bytes(output->target, &spec));
    }
    if (bytes != static_cast<size_t>(-1) && bytes > 0)
        write(output, bytes);
}

int PulseBackend::claimLane(int device)
{
    if (!loop_)
        return 0;
    pa_threaded_mainloop_lock(loop_);
    int lane = 0;
    Output *shared = outputOf(device, 0);
    if (shared && ready_) {
        for (Output *solo : shared->lanes) {
            if (solo->running && !solo->claimed && !solo->releasing && solo->drained) {
                solo->claimed = true;
                lane = solo->lane;
                break;
            }
        }
        openSoloLanes(shared);
    }
    pa_threaded_mainloop_unlock(loop_);
    return lane;
}

void PulseBackend::feed(int device, int lane)
{
    if (!loop_)
        return;
    // The loop thread holds this lock only while it runs callbacks.
    pa_threaded_mainloop_lock(loop_);
    Output *output = outputOf(device, lane);
    // What the server asked for and has not been given yet; no round trip.
    if (output && output->running)
        feedNow(output);
    pa_threaded_mainloop_unlock(loop_);
}

void PulseBackend::dropQueued(int device, int lane)
{
    if (!loop_)
        return;
    pa_threaded_mainloop_lock(loop_);
    Output *output = outputOf(device, lane);
    if (output && lane > 0) {
        // Flushing a solo stream always goes through a release, which keeps
        // its write index known.
        releaseLane(output);
    } else if (output && output->running && !output->dry &&
               render_(renderContext_, device, 0, nullptr, 0) == kNothingPlays) {
        // Asked under the loop lock, so no sound can start between the
        // answer and the flush. Before the flush, whose underflow is then not
        // taken for lateness.
        runDry(output);
        if (pa_operation *op = pa_stream_flush(output->stream, nullptr, nullptr))
            pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
}

void PulseBackend::release(int device, int lane)
{
    if (!loop_ || lane <= 0)
        return;
    pa_threaded_mainloop_lock(loop_);
    if (Output *solo = outputOf(device, lane))
        releaseLane(solo);
    pa_threaded_mainloop_unlock(loop_);
}

// Flushes the solo stream and asks the server for its write index, which the
// flush set back to the play position: the difference is what was dropped.
// Nothing is written to the stream until the answer.
void PulseBackend::releaseLane(Output *solo)
{
    if (solo->releasing)
        return;
    if (!solo->running) {
        finishRelease(solo, 0);
        return;
    }
    solo->releasing = true;
    if (pa_operation *op = pa_stream_flush(solo->stream, nullptr, nullptr))
        pa_operation_unref(op);
    pa_operation *op =
        pa_stream_update_timing_info(solo->stream, &PulseBackend::flushMeasured, solo);
    if (!op) {
        finishRelease(solo, 0);
        return;
    }
    pa_operation_unref(op);
}

void PulseBackend::flushMeasured(pa_stream *stream, int success, void *userdata)
{
    auto *solo = static_cast<Output *>(userdata);
    // A stream dropped meanwhile has let its sounds go already.
    if (stream != solo->stream || !solo->releasing)
        return;
    constexpr int64_t frameBytes = 2 * sizeof(float);
    size_t unplayed = 0;
    const pa_timing_info *info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (info && !info->write_index_corrupt) {
        if (info->write_index >= 0 && info->write_index <= solo->writeIndex)
            unplayed = static_cast<size_t>((solo->writeIndex - info->write_index) / frameBytes);
        solo->writeIndex = info->write_index;
    }
    solo->backend->finishRelease(solo, unplayed);
}

// The solo lane has played out what it was given: the sounds that ended on
// it end now.
void PulseBackend::laneDrained(Output *solo)
{
    if (solo->drained)
        return;
    solo->drained = true;
    // The quiet spell that ends in corking starts only now.
    if (solo->dry && solo->corkTimer)
        restart(solo->corkTimer, kCorkAfter);
    releaseSounds_(renderContext_, solo->device, solo->lane, 0, false);
}

void PulseBackend::finishRelease(Output *solo, size_t unplayed)
{
    solo->releasing = false;
    solo->drained = true;
    // A lane released because its sink came back is made anew there, and its
    // sound waits in the shared stream meanwhile.
    const std::string wanted = routeFor(devices_, presentSinks(), solo->device);
    const bool misrouted = solo->running && !wanted.empty() && wanted != solo->sink;
    const bool keep = solo->running && !misrouted;
    releaseSounds_(renderContext_, solo->device, solo->lane, unplayed, keep);
    // A sound that kept the lane starts on it again at once.
    solo->claimed =
        keep && render_(renderContext_, solo->device, solo->lane, nullptr, 0) != kNothingPlays;
    if (solo->claimed)
        feedNow(solo);
    else if (solo->running && !solo->dry && !solo->corked)
        runDry(solo);
    // The other sounds go on in their shared streams now, on another device's
    // first, which takes over a sound that was moved there.
    for (Output *shared : outputs_)
        if (shared && shared->running && shared->device != solo->device)
            feedNow(shared);
    if (outputs_[solo->device]->running)
        feedNow(outputs_[solo->device]);
    if (misrouted) {
        drop(solo);
        open(solo);
    }
}

bool PulseBackend::connect(unsigned rate, RenderFunction render, ReleaseFunction release,
                           void *context)
{
    if (loop_)
        return false;
    rate_ = rate;
    render_ = render;
    releaseSounds_ = release;
    renderContext_ = context;
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return false;
    api_ = pa_threaded_mainloop_get_api(loop_);
    pa_threaded_mainloop_set_name(loop_, "tambrel-audio");
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return false;
    }
    pa_threaded_mainloop_lock(loop_);
    timer(0, &PulseBackend::loopStarted, this);
    waitFor([this] { return loopThread_ != 0; });
    const pid_t loopThread = loopThread_;
    pa_threaded_mainloop_unlock(loop_);
    // Before any stream runs: the request may wait for the system bus.
    if (loopThread)
        raiseThreadPriority(loopThread);

    pa_threaded_mainloop_lock(loop_);
    attempt();
    const bool connected = waitFor([this] { return firstDone_; }) && ready_;
    if (connected) {
        devices_.push_back({kDefaultName, "default"});
        devices_.insert(devices_.end(), firstListing_.begin(), firstListing_.end());
    }
    // Stops a listing that answers after the wait from filling the list.
    firstDone_ = true;
    outputs_.assign(std::max<size_t>(1, devices_.size()), nullptr);
    pa_threaded_mainloop_unlock(loop_);
    return connected;
}

bool PulseBackend::startOutput(int device, bool wait)
{
    if (!loop_ || device < 0 || device >= static_cast<int>(outputs_.size()))
        return false;
    pa_threaded_mainloop_lock(loop_);
    Output *output = outputs_[device];
    if (!output) {
        output = new Output;
        output->backend = this;
        output->device = device;
        outputs_[device] = output;
    }
    open(output);
    // For the shared stream and the first solo stream, which the first sound
    // takes; the others follow in the background.
    if (wait && output->stream)
        waitFor([output] {
            if (!output->running)
                return !output->stream;
            return output->lanes.empty() || output->lanes[0]->running || !output->lanes[0]->stream;
        });
    const bool running = output->running;
    pa_threaded_mainloop_unlock(loop_);
    return running;
}

} // namespace

Backend *createBackend()
{
    return new PulseBackend;
}

} // namespace tambrel::audio
