// A libpulse connection on a threaded main loop, for benchmarks that drive
// streams themselves.
#pragma once

#include <pulse/pulseaudio.h>

namespace benchsupport {

// A threaded main loop with a context, ready unless the server refused it.
// waitReady() runs under the loop's lock.
class Connection
{
public:
    explicit Connection(const char *name);
    ~Connection();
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
    bool waitReady(pa_stream *stream);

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
unsigned sinkRate(Connection &connection, const char *sink);

} // namespace benchsupport
