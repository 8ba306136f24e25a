/*
 * Starts the libpulse loop thread and gives the holders of its lock timers and waits with a
 * deadline. startDeadline() arms a timer whose timedOut() sets timeUp_ and signals the waiter in
 * waitFor(), and endDeadline() frees it. threadId() uses the same wait for an answer from the loop
 * thread.
 */
#include "loop.h"

#include "tuning.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace tambrel::audio {

bool Loop::start(const char *name)
{
    loop_ = pa_threaded_mainloop_new();
    if (!loop_)
        return false;
    api_ = pa_threaded_mainloop_get_api(loop_);
    pa_threaded_mainloop_set_name(loop_, name);
    if (pa_threaded_mainloop_start(loop_) < 0) {
        pa_threaded_mainloop_free(loop_);
        loop_ = nullptr;
        return false;
    }
    return true;
}

pa_time_event *Loop::timer(pa_usec_t delay, pa_time_event_cb_t callback, void *userdata)
{
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), delay);
    return api_->time_new(api_, &when, callback, userdata);
}

void Loop::restart(pa_time_event *event, pa_usec_t delay)
{
    struct timeval when;
    pa_timeval_add(pa_gettimeofday(&when), delay);
    api_->time_restart(event, &when);
}

void Loop::timedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self)
{
    auto *loop = static_cast<Loop *>(self);
    loop->timeUp_ = true;
    loop->signal();
}

pa_time_event *Loop::startDeadline()
{
    // One flag serves every wait, so waits must not overlap: a second one would clear the first
    // one's timeout.
    timeUp_ = false;
    return timer(kConnectTimeout, &Loop::timedOut, this);
}

void Loop::endDeadline(pa_time_event *deadline)
{
    if (deadline)
        api_->time_free(deadline);
}

void Loop::askedThread(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                       void *self)
{
    api->time_free(event);
    auto *loop = static_cast<Loop *>(self);
    loop->thread_ = static_cast<pid_t>(syscall(SYS_gettid));
    loop->signal();
}

pid_t Loop::threadId()
{
    if (thread_ == 0) {
        // gettid names the calling thread, so a timer without delay runs it on the loop thread.
        // After a timeout thread_ is still 0 and the next call asks again.
        timer(0, &Loop::askedThread, this);
        waitFor([this] { return thread_ != 0; });
    }
    return thread_;
}

} // namespace tambrel::audio
