// PulseAudio backend: one threaded main loop, one playback stream per device
// in use, each with a few milliseconds of target buffer. PipeWire is reached
// through its PulseAudio service.
//
// With nothing to play, an output writes nothing and its stream runs dry: the
// server plays silence and stops asking for data, which costs no CPU. The
// stream's prebuffer is one frame, so the server waits in place while dry and
// plays whatever is written next at once, rewinding the sink for it. (With no
// prebuffer it would run on through silence, drop the next writes as late and
// keep asking for data.) So feed() hands a new sound over straight away
// instead of queueing it behind silence. After a quiet spell the stream is
// corked too, so that the sink can suspend; feed() uncorks it.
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

#include <pulse/pulseaudio.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <unordered_map>

namespace tambrel::audio {
namespace {

constexpr pa_usec_t kConnectTimeout = 3 * PA_USEC_PER_SEC;
// What a playing output keeps queued at the server. A sound started on a dry
// output is heard at once whatever this is; one started beside others waits
// behind it. See bufferFor() for how it is split.
constexpr pa_usec_t kTargetLatency = 10 * PA_USEC_PER_MSEC;
// When the server runs out of samples while a sound plays (a busy machine woke
// us late), the target doubles up to this bound, and halves again after each
// calm spell.
constexpr pa_usec_t kMaxTargetLatency = 40 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kCalmSpell = 10 * PA_USEC_PER_SEC;
// Reconnection attempts: the first at once, then doubling up to the cap.
constexpr pa_usec_t kFirstRetry = 50 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kMaxRetry = 500 * PA_USEC_PER_MSEC;
// How often the silent clock runs, and how soon a stream that failed to open
// on a connected server is tried again.
constexpr pa_usec_t kSilentTick = 20 * PA_USEC_PER_MSEC;
constexpr pa_usec_t kReopenAfter = 200 * PA_USEC_PER_MSEC;
// A dry output is corked after this long, letting the server suspend the sink.
constexpr pa_usec_t kCorkAfter = 30 * PA_USEC_PER_SEC;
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
};

class PulseBackend : public Backend
{
public:
    bool connect(unsigned rate, RenderFunction render, void *context) override;
    const std::vector<OutputDevice> &devices() const override { return devices_; }
    bool startOutput(int device, bool wait) override;
    void feed(int device) override;
    void dropQueued(int device) override;

private:
    // Each of these runs under the main loop lock.
    void attempt();
    void lost();
    void scheduleRetry();
    void open(Output *output);
    void drop(Output *output);
    static void release(pa_stream *stream);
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
    void *renderContext_ = nullptr;
    pid_t loopThread_ = 0; // written once on the loop thread, read by connect() under the lock

    // Guarded by the main loop lock.
    pa_context *context_ = nullptr; // null between attempts
    bool ready_ = false;            // connected, and the sinks are listed
    bool firstDone_ = false;        // the first attempt connected or failed
    bool timeUp_ = false;
    pa_usec_t retryDelay_ = 0;
    pa_time_event *retry_ = nullptr;
    pa_time_event *silentClock_ = nullptr;
    std::unordered_map<uint32_t, std::string> sinks_; // the server's sinks by index
    std::vector<OutputDevice> firstListing_;          // sinks in the first listing's order
    std::unique_ptr<float[]> scratch_{new float[2 * kScratchFrames]};
    // Written by connect() before it returns, read-only afterwards.
    std::vector<OutputDevice> devices_;
    // One slot per device number (at least device 0); filled, never emptied.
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

void PulseBackend::sinkListed(pa_context *context, const pa_sink_info *info, int eol, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    if (context != backend->context_)
        return;
    if (eol) {
        backend->ready_ = true;
        backend->firstDone_ = true;
        backend->retryDelay_ = 0;
        for (Output *output : backend->outputs_)
            if (output)
                backend->open(output);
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
void PulseBackend::reroute()
{
    const std::vector<std::string> present = presentSinks();
    for (Output *output : outputs_) {
        if (!output || !output->running)
            continue;
        const std::string wanted = routeFor(devices_, present, output->device);
        if (wanted == output->sink)
            continue;
        if (wanted.empty()) {
            // Its sink is gone; the server has moved the stream to the default.
            output->sink = wanted;
            continue;
        }
        drop(output);
        open(output);
    }
}

void PulseBackend::lost()
{
    if (!context_)
        return;
    ready_ = false;
    firstDone_ = true;
    for (Output *output : outputs_)
        if (output)
            drop(output);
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

void PulseBackend::open(Output *output)
{
    startSilentClock();
    if (!ready_ || output->stream)
        return;
    output->openedAt = pa_rtclock_now();
    const pa_sample_spec spec = sampleSpec();
    // Each device's output is a stream of its own for PulseAudio's memory of
    // streams, so that a device moved by hand in a mixer takes no other along.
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
    // No automatic timing updates: nothing here reads the latency, and each
    // update is a round trip to the server.
    if (pa_stream_connect_playback(stream, output->sink.empty() ? nullptr : output->sink.c_str(),
                                   &attr, PA_STREAM_ADJUST_LATENCY, nullptr, nullptr) < 0) {
        release(stream);
        return;
    }
    output->stream = stream;
    output->dry = false;
    expectUnderflows(output);
    output->corked = false;
}

// Disconnects and frees a stream; none of its callbacks runs any more.
void PulseBackend::release(pa_stream *stream)
{
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

// Lets go of the output's stream; the silent clock takes over until a new one runs.
void PulseBackend::drop(Output *output)
{
    if (output->stream) {
        release(output->stream);
        output->stream = nullptr;
    }
    output->running = false;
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
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(output->target, &spec));
    // Waits in place when it runs dry; see the top of this file.
    attr.prebuf = static_cast<uint32_t>(pa_frame_size(&spec));
    // The server keeps about tlength/2 - minreq of it in the sink's own
    // buffer and wakes the sink that often. A quarter each way makes the loop
    // thread and the sink wake every 2.5 ms at the smallest target; with half,
    // the sink would be left nothing and run at its floor (0.5 ms on a null
    // sink), costing the server several times the CPU while we are open.
    attr.minreq = attr.tlength / 4;
    attr.fragsize = static_cast<uint32_t>(-1);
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
    void *data = nullptr;
    if (pa_stream_begin_write(output->stream, &data, &bytes) < 0 || !data)
        return;
    const size_t frames = bytes / frameBytes;
    if (frames == 0 ||
        !render_(renderContext_, output->device, static_cast<float *>(data), frames)) {
        pa_stream_cancel_write(output->stream);
        if (!output->dry && !output->corked)
            runDry(output);
        return;
    }
    if (output->dry) {
        output->dry = false;
        expectUnderflows(output);
    }
    pa_stream_write(output->stream, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    if (output->target > kTargetLatency && pa_rtclock_now() - output->calmSince >= kCalmSpell)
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
    if (output->corkTimer)
        restart(output->corkTimer, kCorkAfter);
    else
        output->corkTimer = timer(kCorkAfter, &PulseBackend::corkDue, output);
}

void PulseBackend::corkDue(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                           void *userdata)
{
    api->time_free(event);
    auto *output = static_cast<Output *>(userdata);
    output->corkTimer = nullptr;
    // Every time the output runs dry the timer starts again, so a dry output
    // has been quiet for the whole spell.
    if (!output->running || !output->dry || output->corked)
        return;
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
            backend->render_(backend->renderContext_, output->device, backend->scratch_.get(),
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

void PulseBackend::feed(int device)
{
    if (!loop_ || device < 0 || device >= static_cast<int>(outputs_.size()))
        return;
    // The loop thread holds this lock only while it runs callbacks.
    pa_threaded_mainloop_lock(loop_);
    Output *output = outputs_[device];
    if (output && output->running) {
        // What the server asked for and has not been given yet; no round trip.
        size_t bytes = pa_stream_writable_size(output->stream);
        // A corked stream asks for nothing; it gets a target's worth and is
        // uncorked once that is written.
        if (output->corked && bytes != static_cast<size_t>(-1)) {
            const pa_sample_spec spec = sampleSpec();
            bytes = std::max(bytes, pa_usec_to_bytes(output->target, &spec));
        }
        if (bytes != static_cast<size_t>(-1) && bytes > 0)
            write(output, bytes);
    }
    pa_threaded_mainloop_unlock(loop_);
}

void PulseBackend::dropQueued(int device)
{
    if (!loop_ || device < 0 || device >= static_cast<int>(outputs_.size()))
        return;
    pa_threaded_mainloop_lock(loop_);
    Output *output = outputs_[device];
    // Asked under the loop lock, so no sound can start between the answer
    // and the flush.
    if (output && output->running && !output->dry && !render_(renderContext_, device, nullptr, 0)) {
        // Before the flush, whose underflow is then not taken for lateness.
        runDry(output);
        if (pa_operation *op = pa_stream_flush(output->stream, nullptr, nullptr))
            pa_operation_unref(op);
    }
    pa_threaded_mainloop_unlock(loop_);
}

bool PulseBackend::connect(unsigned rate, RenderFunction render, void *context)
{
    if (loop_)
        return false;
    rate_ = rate;
    render_ = render;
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
    if (wait && output->stream)
        waitFor([output] { return output->running || !output->stream; });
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
