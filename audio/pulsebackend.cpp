// PulseAudio backend: one threaded main loop, one playback stream per device
// in use, each with a few milliseconds of target buffer.
//
// With nothing to play, an output writes nothing and its stream runs dry: the
// server plays silence and stops asking for data, which costs no CPU. The
// stream's prebuffer is one frame, so the server waits in place while dry and
// plays whatever is written next at once, rewinding the sink for it. (With no
// prebuffer it would run on through silence, drop the next writes as late and
// keep asking for data.) So feed() hands a new sound over straight away
// instead of queueing it behind silence.
//
// The render function runs only under the main loop lock: on the loop thread
// in the write callback, or on the caller's thread in feed(). So it never runs
// on two threads at once.
#include "backend.h"

#include <pulse/pulseaudio.h>

#include <pthread.h>
#include <sched.h>

namespace tambrel::audio {
namespace {

constexpr pa_usec_t kConnectTimeout = 3 * PA_USEC_PER_SEC;
// What a playing output keeps queued at the server. A sound started on a dry
// output is heard at once whatever this is; one started beside others waits
// behind it. The server asks for half of it at a time, so the loop thread wakes
// about every 5 ms while something plays.
constexpr pa_usec_t kTargetLatency = 10 * PA_USEC_PER_MSEC;
constexpr const char *kDefaultName = "默认输出设备";

class PulseBackend;

struct Output
{
    PulseBackend *backend = nullptr;
    int device = 0;
    pa_stream *stream = nullptr; // guarded by the main loop lock
};

class PulseBackend : public Backend
{
public:
    bool connect(unsigned rate, RenderFunction render, void *context) override;
    const std::vector<OutputDevice> &devices() const override { return devices_; }
    bool startOutput(int device, bool wait) override;
    void feed(int device) override;

private:
    static void contextState(pa_context *, void *self);
    static void sinkListed(pa_context *, const pa_sink_info *info, int eol, void *self);
    static void timedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);
    static void streamState(pa_stream *, void *self);
    static void streamWrite(pa_stream *, size_t bytes, void *output);
    // Renders up to `bytes` for `output` and writes them; caller holds the
    // main loop lock.
    void write(Output *output, size_t bytes);

    // Waits under the main loop lock until `done` holds or the time is up.
    template <typename Done> bool waitFor(Done done);

    pa_threaded_mainloop *loop_ = nullptr;
    bool raisedPriority_ = false;   // main loop thread only
    pa_context *context_ = nullptr; // guarded by the main loop lock after connect()
    bool timeUp_ = false;           // guarded by the main loop lock
    bool listed_ = false;           // guarded by the main loop lock
    unsigned rate_ = 44100;         // written by connect() before any output runs
    RenderFunction render_ = nullptr;
    void *renderContext_ = nullptr;
    // Written by connect() before the first output starts, read-only afterwards.
    std::vector<OutputDevice> devices_;
    // One slot per device; filled under the main loop lock, never emptied.
    std::vector<Output *> outputs_;
};

void PulseBackend::contextState(pa_context *, void *self)
{
    pa_threaded_mainloop_signal(static_cast<PulseBackend *>(self)->loop_, 0);
}

void PulseBackend::timedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    backend->timeUp_ = true;
    pa_threaded_mainloop_signal(backend->loop_, 0);
}

void PulseBackend::sinkListed(pa_context *, const pa_sink_info *info, int eol, void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    if (eol) {
        backend->listed_ = true;
        pa_threaded_mainloop_signal(backend->loop_, 0);
        return;
    }
    if (!info || !info->name)
        return;
    backend->devices_.push_back(
        {info->description && *info->description ? info->description : info->name, info->name});
}

void PulseBackend::streamState(pa_stream *, void *self)
{
    pa_threaded_mainloop_signal(static_cast<PulseBackend *>(self)->loop_, 0);
}

void PulseBackend::streamWrite(pa_stream *, size_t bytes, void *userdata)
{
    auto *output = static_cast<Output *>(userdata);
    PulseBackend *backend = output->backend;
    if (!backend->raisedPriority_) {
        // With a few milliseconds of buffer, a busy machine would make the
        // server run dry. Where the system allows it, the loop runs at a low
        // real-time priority, as audio threads do; otherwise as it is.
        backend->raisedPriority_ = true;
        sched_param param{};
        param.sched_priority = 3;
        pthread_setschedparam(pthread_self(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param);
    }
    backend->write(output, bytes);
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
        return;
    }
    pa_stream_write(output->stream, data, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
}

void PulseBackend::feed(int device)
{
    if (!loop_ || device < 0 || device >= static_cast<int>(outputs_.size()))
        return;
    // The loop thread holds this lock only while it runs callbacks.
    pa_threaded_mainloop_lock(loop_);
    Output *output = outputs_[device];
    if (output && output->stream && pa_stream_get_state(output->stream) == PA_STREAM_READY) {
        // What the server asked for and has not been given yet; no round trip.
        const size_t bytes = pa_stream_writable_size(output->stream);
        if (bytes != static_cast<size_t>(-1) && bytes > 0)
            write(output, bytes);
    }
    pa_threaded_mainloop_unlock(loop_);
}

template <typename Done> bool PulseBackend::waitFor(Done done)
{
    timeUp_ = false;
    pa_time_event *timer = pa_context_rttime_new(context_, pa_rtclock_now() + kConnectTimeout,
                                                 &PulseBackend::timedOut, this);
    while (!done() && !timeUp_)
        pa_threaded_mainloop_wait(loop_);
    if (timer)
        pa_threaded_mainloop_get_api(loop_)->time_free(timer);
    return done();
}

bool PulseBackend::connect(unsigned rate, RenderFunction render, void *context)
{
    rate_ = rate;
    render_ = render;
    renderContext_ = context;

    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return false;
    pa_proplist *props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Tambrel");
    // No media role: "event" would tie the board to the alert-sound volume,
    // "music" would be muted whenever a call starts (module-role-cork). See
    // tst_streamrole.
    context_ = pa_context_new_with_proplist(pa_threaded_mainloop_get_api(loop_), "Tambrel", props);
    pa_proplist_free(props);
    if (!context_) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return false;
    }
    pa_context_set_state_callback(context_, &PulseBackend::contextState, this);

    bool ok = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
              pa_threaded_mainloop_start(loop_) >= 0;
    if (ok) {
        pa_threaded_mainloop_lock(loop_);
        ok = waitFor([this] {
            const pa_context_state_t state = pa_context_get_state(context_);
            return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        });
        ok = ok && pa_context_get_state(context_) == PA_CONTEXT_READY;
        if (ok) {
            devices_.push_back({kDefaultName, "default"});
            pa_operation *op =
                pa_context_get_sink_info_list(context_, &PulseBackend::sinkListed, this);
            ok = op && waitFor([this] { return listed_; });
            if (op) {
                // A late answer must not reach a list that is no longer filled.
                pa_operation_cancel(op);
                pa_operation_unref(op);
            }
        }
        pa_threaded_mainloop_unlock(loop_);
    }
    if (!ok) {
        // No stream or audio callback exists yet, so everything can go.
        pa_threaded_mainloop_stop(loop_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
        context_ = nullptr;
        loop_ = nullptr;
        devices_.clear();
        listed_ = false;
        return false;
    }
    outputs_.assign(devices_.size(), nullptr);
    return true;
}

bool PulseBackend::startOutput(int device, bool wait)
{
    if (!loop_ || device < 0 || device >= static_cast<int>(outputs_.size()))
        return false;
    pa_threaded_mainloop_lock(loop_);
    Output *output = outputs_[device];
    if (!output || !output->stream) {
        if (!output) {
            output = new Output;
            output->backend = this;
            output->device = device;
            outputs_[device] = output;
        }
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, 2};
        pa_stream *stream = pa_stream_new(context_, "Sound effects", &spec, nullptr);
        if (stream) {
            pa_stream_set_state_callback(stream, &PulseBackend::streamState, this);
            pa_stream_set_write_callback(stream, &PulseBackend::streamWrite, output);
            pa_buffer_attr attr;
            attr.maxlength = static_cast<uint32_t>(-1);
            attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
            // Waits in place when it runs dry; see the top of this file.
            attr.prebuf = static_cast<uint32_t>(pa_frame_size(&spec));
            attr.minreq = attr.tlength / 2;
            attr.fragsize = static_cast<uint32_t>(-1);
            // Device 0 names no sink, so the server moves it with the default.
            const char *sink = device == 0 ? nullptr : devices_[device].driver.c_str();
            const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                              PA_STREAM_AUTO_TIMING_UPDATE);
            if (pa_stream_connect_playback(stream, sink, &attr, flags, nullptr, nullptr) < 0) {
                pa_stream_unref(stream);
                stream = nullptr;
            }
        }
        output->stream = stream;
    }
    bool ok = output->stream != nullptr;
    if (ok && wait) {
        ok = waitFor([output] {
            const pa_stream_state_t state = pa_stream_get_state(output->stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        });
        ok = ok && pa_stream_get_state(output->stream) == PA_STREAM_READY;
    }
    if (output->stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(output->stream))) {
        // A failed stream is dropped so a later move to this device tries again.
        pa_stream_set_write_callback(output->stream, nullptr, nullptr);
        pa_stream_set_state_callback(output->stream, nullptr, nullptr);
        pa_stream_unref(output->stream);
        output->stream = nullptr;
        ok = false;
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
}

} // namespace

Backend *createBackend()
{
    return new PulseBackend;
}

} // namespace tambrel::audio
