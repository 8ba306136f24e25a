/*
 * Drives libpulse from a thread of its own: callbacks run on the loop's thread and signal it, and
 * the calling thread sleeps in wait, which gives up the lock meanwhile. Each wait tests its
 * condition again after waking.
 */
#include "paconnection.h"

namespace benchsupport {

Connection::Connection(const char *name)
{
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    Lock lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), name);
    pa_context_set_state_callback(context_, &Connection::signal, loop_);
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    // Ends on failure as well as on success, so callers check ready() afterwards.
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) &&
           pa_context_get_state(context_) != PA_CONTEXT_READY)
        pa_threaded_mainloop_wait(loop_);
}

Connection::~Connection()
{
    // Stopping joins the loop's thread, so the lock must not be held here; afterwards no callback
    // can touch the context.
    pa_threaded_mainloop_stop(loop_);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_threaded_mainloop_free(loop_);
}

bool Connection::waitReady(pa_stream *stream)
{
    // Wakes only if the stream's state callback signals the loop, as signalStream() does.
    while (pa_stream_get_state(stream) == PA_STREAM_CREATING)
        pa_threaded_mainloop_wait(loop_);
    return pa_stream_get_state(stream) == PA_STREAM_READY;
}

unsigned sinkRate(Connection &connection, const char *sink)
{
    // Lives on this stack while the callback writes to it, hence the wait for done before
    // returning.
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

} // namespace benchsupport
