// Reads a sink's monitor in 0.5 ms pieces on a thread of its own and notes
// when sound appears and when it was last heard.
#ifndef TAMBREL_BENCH_CLICK_ONSETLISTENER_H
#define TAMBREL_BENCH_CLICK_ONSETLISTENER_H

#include <pulse/simple.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

class OnsetListener
{
public:
    using Clock = std::chrono::steady_clock;

    // Starts recording `source` (a monitor, "devA.monitor"); false if it cannot.
    bool start(const char *source)
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = kPiece * sizeof(float);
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
    }

    // Milliseconds from the armed moment to the first sound; -1 after `timeoutMs`.
    double waitForSound(int timeoutMs)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (Clock::now() < deadline) {
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (heard_)
                    return std::chrono::duration<double, std::milli>(heardAt_ - armedAt_).count();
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
            size_t first = kPiece;
            for (size_t i = 0; i < kPiece; ++i) {
                if (std::fabs(piece[i]) > 0.01f) {
                    first = i;
                    break;
                }
            }
            if (first == kPiece)
                continue;
            // The piece's last sample arrived now; its first loud one earlier.
            const auto onset =
                now - std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(double(kPiece - first) / kRate));
            std::lock_guard<std::mutex> lock(mutex_);
            lastHeard_ = now;
            if (!heard_ && onset >= armedAt_) {
                heard_ = true;
                heardAt_ = onset;
            }
        }
    }

    pa_simple *stream_ = nullptr; // the reading thread's alone once started
    std::mutex mutex_;
    Clock::time_point armedAt_ = Clock::time_point::max(); // guarded by mutex_
    Clock::time_point heardAt_;                            // guarded by mutex_
    Clock::time_point lastHeard_;                          // guarded by mutex_
    bool heard_ = false;                                   // guarded by mutex_
};

#endif
