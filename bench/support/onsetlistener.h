// Reads a sink's monitor on a thread of its own and notes when sound appears
// and when it was last heard. A sound is dated by the arrival here of the
// small piece that holds its first sample. Dating samples by their index
// across the whole recording drifted: a server that drops or stretches monitor
// data (PipeWire's graph can, PulseAudio did in some runs) moved the clock of
// sample 0, down to impossible 0.0 ms figures. Arrival can only come late, by
// at most the fragment the recorder asked for, the same for every program.
#ifndef TAMBREL_BENCH_AUDIO_ONSETLISTENER_H
#define TAMBREL_BENCH_AUDIO_ONSETLISTENER_H

#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

class OnsetListener
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts recording `source` (a monitor, "devA.monitor") in fragments of
    // `fragmentMs`; the smallest fragment asked for sets the sink's own
    // latency. False if it cannot.
    bool start(const char *source, double fragmentMs)
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(fragmentMs * kRate / 1000) * sizeof(float);
        int error = 0;
        stream_ = pa_simple_new(nullptr, "bench_click", PA_STREAM_RECORD, source, "monitor", &spec,
                                nullptr, &attr, &error);
        if (!stream_)
            return false;
        std::thread([this] { run(); }).detach();
        return true;
    }

    // Waits until nothing has been heard for `quietMs`; false after `timeoutMs`.
    bool waitForSilence(int quietMs, int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (Clock::now() - lastHeard_ >= std::chrono::milliseconds(quietMs))
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Listens for sound from `from` on; call before the action that makes it.
    void arm(Clock::time_point from)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        armedAt_ = from;
        arrived_ = false;
    }

    // Milliseconds from the armed moment to the arrival of the first piece
    // with sound after it; -1 if none came within `timeoutMs`.
    double waitForSound(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (arrived_)
                    return std::chrono::duration<double, std::milli>(arrivedAt_ - armedAt_).count();
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        return -1;
    }

private:
    static constexpr uint32_t kRate = 48000;
    static constexpr size_t kPiece = 24;

    void run()
    {
        float piece[kPiece];
        for (;;) {
            if (pa_simple_read(stream_, piece, sizeof piece, nullptr) < 0)
                return;
            const auto now = Clock::now();
            if (std::none_of(piece, piece + kPiece, [](float x) { return std::fabs(x) > 0.01f; }))
                continue;
            std::lock_guard<std::mutex> lock(mutex_);
            lastHeard_ = now;
            if (!arrived_ && now >= armedAt_) {
                arrived_ = true;
                arrivedAt_ = now;
            }
        }
    }

    pa_simple *stream_ = nullptr; // the reading thread's alone once started
    std::mutex mutex_;
    Clock::time_point armedAt_ = Clock::time_point::max(); // guarded by mutex_
    Clock::time_point arrivedAt_;                          // guarded by mutex_
    Clock::time_point lastHeard_;                          // guarded by mutex_
    bool arrived_ = false;                                 // guarded by mutex_
};

#endif
