// A libpulse connection on a threaded main loop, for benchmarks that drive
// streams themselves.
#ifndef TAMBREL_BENCH_AUDIO_PACONNECTION_H
#define TAMBREL_BENCH_AUDIO_PACONNECTION_H

#include <pulse/pulseaudio.h>

// A threaded main loop with a context, ready unless the server refused it.
// waitReady() runs under the loop's lock.
class Connection
{
public:
    explicit Connection(const char *name)
    {
        loop_ = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(loop_);
        Lock lock(loop_);
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
        pa_context_set_state_callback(context_, &Connection::signal, loop_);
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
               pa_context_get_state(context_) != PA_CONTEXT_READY)
            pa_threaded_mainloop_wait(loop_);
    }
    ~Connection()
    {
        pa_threaded_mainloop_stop(loop_);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_threaded_mainloop_free(loop_);
    }
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    struct Lock
    {
        explicit Lock(pa_threaded_mainloop *loop) : loop(loop) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop *loop;
    };

    bool ready() { return pa_context_get_state(context_) == PA_CONTEXT_READY; }
    pa_threaded_mainloop *loop() const { return loop_; }
    pa_context *context() const { return context_; }

    // Waits for `stream` to be ready; false when it failed.
    bool waitReady(pa_stream *stream)
    {
        while (pa_stream_get_state(stream) == PA_STREAM_CREATING)
            pa_threaded_mainloop_wait(loop_);
        return pa_stream_get_state(stream) == PA_STREAM_READY;
    }

    static void signal(pa_context *, void *loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
    }
    static void signalStream(pa_stream *, void *loop)
    {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop *>(loop), 0);
    }

private:
    pa_threaded_mainloop *loop_ = nullptr;
    pa_context *context_ = nullptr;
};

// The sample rate of sink `sink`; 0 when it is not found.
inline unsigned sinkRate(Connection &connection, const char *sink)
{
    struct Query
    {
        pa_threaded_mainloop *loop;
        unsigned rate = 0;
        bool done = false;
    } query{connection.loop()};
    Connection::Lock lock(connection.loop());
    pa_operation *op = pa_context_get_sink_info_by_name(
        connection.context(), sink,
        [](pa_context *, const pa_sink_info *info, int eol, void *data) {
            auto *q = static_cast<Query *>(data);
            if (info)
                q->rate = info->sample_spec.rate;
            if (eol) {
                q->done = true;
                pa_threaded_mainloop_signal(q->loop, 0);
            }
        },
        &query);
    while (op && !query.done)
        pa_threaded_mainloop_wait(connection.loop());
    if (op)
        pa_operation_unref(op);
    return query.rate;
}

#endif
