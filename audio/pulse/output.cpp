#include "output.h"

#include "pulsebackend.h"
#include "tuning.h"

#include <algorithm>

namespace tambrel::audio {

namespace {
constexpr size_t kFrameBytes = 2 * sizeof(float);
}

Output::Output(PulseBackend &backend, int device, int lane, pa_usec_t queue, unsigned pulseRequest)
    : backend_(backend), device_(device), lane_(lane), pulseRequest_(pulseRequest), queue_(queue)
{}

void Output::open()
{
    if (!backend_.connection().ready() || state_ != State::Closed)
        return;
    openedAt_ = pa_rtclock_now();
    const pa_sample_spec spec = backend_.sampleSpec();
    // Each device's streams are its own for PulseAudio's memory of streams,
    // so that a device moved by hand in a mixer takes no other along.
    pa_proplist *props = pa_proplist_new();
    pa_proplist_setf(props, "module-stream-restore.id", "tambrel-device-%d", device_);
    pa_stream *stream = pa_stream_new_with_proplist(backend_.connection().context(),
                                                    "Sound effects", &spec, nullptr, props);
    pa_proplist_free(props);
    if (!stream)
        return;
    pa_stream_set_state_callback(stream, &Output::stateChanged, this);
    pa_stream_set_write_callback(stream, &Output::writeRequested, this);
    pa_stream_set_underflow_callback(stream, &Output::underflow, this);
    const pa_buffer_attr attr = bufferAttr();
    // An empty route names no sink, so the server moves the stream with the default.
    sink_ = backend_.routeOf(device_);
    // No automatic timing updates: each is a round trip to the server, and
    // only a recall needs one. A stream starts corked, and costs nothing
    // until it plays.
    const pa_stream_flags_t flags =
        pa_stream_flags_t(PA_STREAM_EARLY_REQUESTS | PA_STREAM_START_CORKED);
    if (pa_stream_connect_playback(stream, sink_.empty() ? nullptr : sink_.c_str(), &attr, flags,
                                   nullptr, nullptr) < 0) {
        disconnect(stream);
        return;
    }
    stream_ = stream;
    state_ = State::Opening;
    dry_ = false;
    expectUnderflows();
    corked_ = true;
    opened();
}

void Output::disconnect(pa_stream *stream)
{
    pa_stream_set_state_callback(stream, nullptr, nullptr);
    pa_stream_set_write_callback(stream, nullptr, nullptr);
    pa_stream_set_underflow_callback(stream, nullptr, nullptr);
    pa_stream_disconnect(stream);
    pa_stream_unref(stream);
}

void Output::close()
{
    if (stream_) {
        disconnect(stream_);
        stream_ = nullptr;
    }
    state_ = State::Closed;
    closed();
}

void Output::stateChanged(pa_stream *stream, void *self)
{
    auto *output = static_cast<Output *>(self);
    PulseBackend &backend = output->backend_;
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) {
        output->state_ = State::Running;
        output->started();
        backend.streamReady(*output);
    } else if (!PA_STREAM_IS_GOOD(state)) {
        // Its sink vanished while it was made, say; opened again later.
        output->close();
    }
    backend.loop().signal();
}

pa_buffer_attr Output::bufferAttr() const
{
    const pa_sample_spec spec = backend_.sampleSpec();
    pa_buffer_attr attr;
    attr.maxlength = static_cast<uint32_t>(-1);
    // Waits in place when it runs dry; see the top of output.h.
    attr.prebuf = static_cast<uint32_t>(pa_frame_size(&spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(queue_, &spec));
    // Rounded up: PipeWire rounds a request of a hair under 512 frames at
    // 48 kHz down to a 256-frame quantum.
    const uint64_t request = backend_.connection().pipewire() ? kRequestPipeWire : pulseRequest_;
    attr.minreq =
        static_cast<uint32_t>((request * backend_.rate() + 47999) / 48000 + 1) * attr.prebuf;
    return attr;
}

void Output::setQueue(pa_usec_t queue)
{
    queue_ = queue;
    expectUnderflows();
    const pa_buffer_attr attr = bufferAttr();
    if (pa_operation *op = pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr))
        pa_operation_unref(op);
}

void Output::underflow(pa_stream *, void *self)
{
    static_cast<Output *>(self)->underflowed();
}

void Output::writeRequested(pa_stream *, size_t bytes, void *self)
{
    static_cast<Output *>(self)->write(bytes);
}

void Output::write(size_t bytes)
{
    if (!writable())
        return;
    void *data = nullptr;
    if (pa_stream_begin_write(stream_, &data, &bytes) < 0 || !data)
        return;
    const size_t frames =
        backend_.render(device_, lane_, static_cast<float *>(data), bytes / kFrameBytes);
    if (frames == kNothingPlays) {
        pa_stream_cancel_write(stream_);
        nothingPlays();
        if (!dry_ && !corked_)
            runDry();
        return;
    }
    // A solo lane whose decoder is behind is fed again once it caught up.
    if (frames == 0) {
        pa_stream_cancel_write(stream_);
        return;
    }
    if (dry_) {
        dry_ = false;
        expectUnderflows();
    }
    pa_stream_write(stream_, data, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE);
    wrote(frames * kFrameBytes);
    if (corked_) {
        corked_ = false;
        if (pa_operation *op = pa_stream_cork(stream_, 0, nullptr, nullptr))
            pa_operation_unref(op);
    }
}

void Output::feed()
{
    size_t bytes = pa_stream_writable_size(stream_);
    if (corked_ && bytes != static_cast<size_t>(-1)) {
        const pa_sample_spec spec = backend_.sampleSpec();
        bytes = std::max(bytes, pa_usec_to_bytes(queue_, &spec));
    }
    if (bytes != static_cast<size_t>(-1) && bytes > 0)
        write(bytes);
}

void Output::flush()
{
    if (pa_operation *op = pa_stream_flush(stream_, nullptr, nullptr))
        pa_operation_unref(op);
}

void Output::expectUnderflows()
{
    lateFrom_ = pa_rtclock_now() + 2 * queue_;
}

bool Output::underflowExpected() const
{
    return dry_ || pa_rtclock_now() < lateFrom_;
}

pa_usec_t Output::quietSpell() const
{
    return kCorkAfter;
}

void Output::runDry()
{
    dry_ = true;
    armCorkTimer(quietSpell());
}

void Output::armCorkTimer(pa_usec_t delay)
{
    if (corkTimer_)
        backend_.loop().restart(corkTimer_, delay);
    else
        corkTimer_ = backend_.loop().timer(delay, &Output::corkDue, this);
}

void Output::corkDue(pa_mainloop_api *api, pa_time_event *event, const struct timeval *, void *self)
{
    api->time_free(event);
    auto *output = static_cast<Output *>(self);
    output->corkTimer_ = nullptr;
    // Every time the output runs dry the timer starts again, so a dry output
    // has been quiet for the whole spell.
    if (!output->running() || !output->dry_ || output->corked_ || !output->mayCork())
        return;
    output->corked_ = true;
    if (pa_operation *op = pa_stream_cork(output->stream_, 1, nullptr, nullptr))
        pa_operation_unref(op);
}

} // namespace tambrel::audio
