// Reads a sink's monitor on a thread of its own and notes when sound appears
// and when it was last heard. A sound is dated by the arrival here of the
// small piece that holds its first sample. Dating samples by their index
// across the whole recording drifted: a server that drops or stretches monitor
// data (PipeWire's graph can, PulseAudio did in some runs) moved the clock of
// sample 0, down to impossible 0.0 ms figures. Arrival can only come late, by
// at most the fragment the recorder asked for, the same for every program.
#pragma once

#include <pulse/simple.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace benchsupport {

class OnsetListener
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts recording `source` (a monitor, "devA.monitor") in fragments of
    // `fragmentMs`; the smallest fragment asked for sets the sink's own
    // latency. False if it cannot.
    bool start(const char *source, double fragmentMs);

    // Waits until nothing has been heard for `quietMs`; false after `timeoutMs`.
    bool waitForSilence(int quietMs, int timeoutMs);

    // Listens for sound from `from` on; call before the action that makes it.
    void arm(Clock::time_point from);

    // Milliseconds from the armed moment to the arrival of the first piece
    // with sound after it; -1 if none came within `timeoutMs`.
    double waitForSound(int timeoutMs);

private:
    static constexpr uint32_t kRate = 48000;
    static constexpr size_t kPiece = 24;

    void run();

    pa_simple *stream_ = nullptr; // the reading thread's alone once started
    std::mutex mutex_;
    Clock::time_point armedAt_ = Clock::time_point::max(); // guarded by mutex_
    Clock::time_point arrivedAt_;                          // guarded by mutex_
    Clock::time_point lastHeard_;                          // guarded by mutex_
    bool arrived_ = false;                                 // guarded by mutex_
};

} // namespace benchsupport
