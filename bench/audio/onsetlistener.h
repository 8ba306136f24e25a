// Reads a sink's monitor on a thread of its own and notes when sound appears
// and when it was last heard. Samples are dated by their index: the earliest
// that any piece could have been captured, across all pieces read so far,
// fixes the clock of sample 0, so the server's delivery in bursts of the
// fragment size does not shift the dates. A server that drops or stretches
// monitor data (PipeWire's graph can) breaks that clock, so the moment the
// sound's piece arrived here is kept too.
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
        heard_ = false;
        arrived_ = false;
    }

    // Milliseconds from the armed moment to the first sound; -1 after
    // `timeoutMs`. `byArrival`, if given, receives the milliseconds to the
    // arrival of the first piece with sound after the armed moment (-1 if
    // none came), which a broken sample clock does not hide.
    double waitForSound(int timeoutMs, double *byArrival = nullptr)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        double ms = -1;
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (heard_) {
                    ms = std::chrono::duration<double, std::milli>(heardAt_ - armedAt_).count();
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        if (byArrival) {
            std::lock_guard<std::mutex> lock(mutex_);
            *byArrival =
                arrived_ ? std::chrono::duration<double, std::milli>(arrivedAt_ - armedAt_).count()
                         : -1;
        }
        return ms;
    }

private:
    static constexpr uint32_t kRate = 48000;
    static constexpr size_t kPiece = 24;

    static Clock::duration sinceStart(long long samples)
    {
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double>(double(samples) / kRate));
    }

    void run()
    {
        float piece[kPiece];
        long long index = 0; // of piece[0] in the recording
        Clock::time_point sampleZero = Clock::time_point::max();
        for (;; index += kPiece) {
            if (pa_simple_read(stream_, piece, sizeof piece, nullptr) < 0)
                return;
            const auto now = Clock::now();
            sampleZero = std::min(sampleZero, now - sinceStart(index + kPiece));
            size_t first = kPiece;
            for (size_t i = 0; i < kPiece; ++i) {
                if (std::fabs(piece[i]) > 0.01f) {
                    first = i;
                    break;
                }
            }
            if (first == kPiece)
                continue;
            const auto onset = sampleZero + sinceStart(index + static_cast<long long>(first));
            std::lock_guard<std::mutex> lock(mutex_);
            lastHeard_ = now;
            if (!heard_ && onset >= armedAt_) {
                heard_ = true;
                heardAt_ = onset;
            }
            if (!arrived_ && now >= armedAt_) {
                arrived_ = true;
                arrivedAt_ = now;
            }
        }
    }

    pa_simple *stream_ = nullptr; // the reading thread's alone once started
    std::mutex mutex_;
    Clock::time_point armedAt_ = Clock::time_point::max(); // guarded by mutex_
    Clock::time_point heardAt_;                            // guarded by mutex_
    Clock::time_point arrivedAt_;                          // guarded by mutex_
    Clock::time_point lastHeard_;                          // guarded by mutex_
    bool heard_ = false;                                   // guarded by mutex_
    bool arrived_ = false;                                 // guarded by mutex_
};

#endif
