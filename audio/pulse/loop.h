// The PulseAudio threaded main loop the backend runs on, with the timers and
// bounded waits its parts share. Every stream and connection callback runs on
// the loop's thread under its lock; the Backend calls take the same lock, so
// nothing here ever runs on two threads at once.
#pragma once

#include <pulse/pulseaudio.h>

#include <sys/types.h>

namespace tambrel::audio {

class Loop
{
public:
    // Makes and starts the loop thread; false when libpulse could not.
    bool start(const char *name);
    bool started() const { return loop_ != nullptr; }

    void lock() { pa_threaded_mainloop_lock(loop_); }
    void unlock() { pa_threaded_mainloop_unlock(loop_); }
    // Wakes a waitFor() on another thread. Under the lock.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    // The rest are called under the lock.
    pa_mainloop_api *api() const { return api_; }
    // A one-shot timer `delay` from now. Main loop timers run on the wall
    // clock; durations are measured on pa_rtclock_now(), so a clock step only
    // moves one tick.
    pa_time_event *timer(pa_usec_t delay, pa_time_event_cb_t callback, void *userdata);
    void restart(pa_time_event *event, pa_usec_t delay);
    void free(pa_time_event *event) { api_->time_free(event); }
    // Waits until `done` holds or kConnectTimeout is up; returns `done()`.
    template <typename Done> bool waitFor(Done done);
    // The kernel's id of the loop thread, 0 if it did not answer in time.
    pid_t threadId();

private:
    static void timedOut(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);
    static void askedThread(pa_mainloop_api *, pa_time_event *, const struct timeval *, void *self);
    pa_time_event *startDeadline();
    void endDeadline(pa_time_event *deadline);

    pa_threaded_mainloop *loop_ = nullptr;
    pa_mainloop_api *api_ = nullptr;
    // Guarded by the loop lock.
    bool timeUp_ = false;
    pid_t thread_ = 0;
};

template <typename Done> bool Loop::waitFor(Done done)
{
    pa_time_event *deadline = startDeadline();
    while (!done() && !timeUp_)
        pa_threaded_mainloop_wait(loop_);
    endDeadline(deadline);
    return done();
}

} // namespace tambrel::audio
