// One playback stream of the PulseAudio backend: the shared stream of a
// device (sharedoutput.h) or one of its solo lanes (sololane.h).
//
// With nothing to play, a stream writes nothing and runs dry: the server
// plays silence and stops asking for data, which costs no CPU. The prebuffer
// is one frame, so the server waits in place while dry and plays whatever is
// written next at once, rewinding the sink for it. (With no prebuffer it
// would run on through silence, drop the next writes as late and keep asking
// for data.) So feed() hands a new sound over straight away instead of
// queueing it behind silence. After a quiet spell a stream is corked, so that
// the sink can suspend and PipeWire's graph goes back to its own pace; the
// next write uncorks it.
#pragma once

#include <pulse/pulseaudio.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tambrel::audio {

class PulseBackend;

// All fields and calls are guarded by the main loop lock.
class Output
{
public:
    enum class State
    {
        Closed,  // no stream: between connections, or it failed
        Opening, // asked the server for a stream
        Running, // the stream is ready and asks for samples
    };

    virtual ~Output() = default;

    int device() const { return device_; }
    int lane() const { return lane_; }
    State state() const { return state_; }
    bool running() const { return state_ == State::Running; }
    // The sink it was sent to; empty: the server's default, which it follows.
    const std::string &sink() const { return sink_; }
    // Its sink went away and the server moved it to the default.
    void followDefault() { sink_.clear(); }
    bool dry() const { return dry_; }
    bool corked() const { return corked_; }
    pa_usec_t openedAt() const { return openedAt_; }

    // Asks the server for a stream on the device's sink, starting corked.
    // Does nothing unless closed on a connected server.
    void open();
    // Lets go of the stream; none of its callbacks runs any more.
    void close();
    // Writes what the running stream can take now. A corked stream asks for
    // nothing; it gets its queue's worth and is uncorked once that is written.
    void feed();
    // Nothing plays: underflows are expected from now on, and the quiet spell
    // that ends in corking starts.
    void runDry();
    // Drops what the server has queued and not played yet.
    void flush();

protected:
    Output(PulseBackend &backend, int device, int lane, pa_usec_t queue, unsigned pulseRequest);

    // For two queues from now, underflows are the stream settling after it
    // started, woke from dry or changed its queue, not lateness.
    void expectUnderflows();
    bool underflowExpected() const;
    // What the stream keeps queued at the server while playing.
    pa_usec_t queue() const { return queue_; }
    void setQueue(pa_usec_t queue);
    pa_stream *stream() const { return stream_; }
    PulseBackend &backend() const { return backend_; }
    // Ends the quiet spell `delay` from now.
    void armCorkTimer(pa_usec_t delay);
    bool corkTimerArmed() const { return corkTimer_ != nullptr; }

    // What each kind of output adds to the common steps.
    virtual void opened() {}
    virtual void started() {}
    virtual void closed() = 0;
    virtual void underflowed() = 0;
    // Whether the server's request may be answered now.
    virtual bool writable() const { return true; }
    virtual void wrote(size_t bytes) = 0;
    virtual void nothingPlays() {}
    // How long the stream stays dry before it is corked.
    virtual pa_usec_t quietSpell() const;
    // Whether the quiet spell just ended corks the stream now.
    virtual bool mayCork() { return true; }

private:
    pa_buffer_attr bufferAttr() const;
    void write(size_t bytes);
    static void disconnect(pa_stream *stream);

    static void stateChanged(pa_stream *stream, void *self);
    static void writeRequested(pa_stream *, size_t bytes, void *self);
    static void underflow(pa_stream *, void *self);
    static void corkDue(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);

    PulseBackend &backend_;
    const int device_;
    const int lane_;
    const unsigned pulseRequest_; // frames at 48 kHz asked at a time, PulseAudio only
    State state_ = State::Closed;
    pa_stream *stream_ = nullptr; // set unless closed
    std::string sink_;
    bool dry_ = false; // the last render had nothing to play
    bool corked_ = false;
    pa_time_event *corkTimer_ = nullptr; // armed when the stream runs dry
    pa_usec_t queue_;
    pa_usec_t lateFrom_ = 0; // underflows before this time are not lateness
    pa_usec_t openedAt_ = 0;
};

} // namespace tambrel::audio
