/*
 * A detached thread reads the monitor and notes arrivals under mutex_, while the caller polls
 * those notes. A measurement calls start() once, then waitForSilence(), arm(), the action and
 * waitForSound(). The thread uses this object until a read fails, so the object has to outlive it.
 */
#include "onsetlistener.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace benchsupport {

bool OnsetListener::start(const char *source, double fragmentMs)
{
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 1};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // Whole samples, then bytes: 0.5 ms gives 24 samples, 96 bytes.
    attr.fragsize = static_cast<uint32_t>(fragmentMs * kRate / 1000) * sizeof(float);
    int error = 0;
    stream_ = pa_simple_new(nullptr, "bench_click", PA_STREAM_RECORD, source, "monitor", &spec,
                            nullptr, &attr, &error);
    if (!stream_)
        return false;
    std::thread([this] { run(); }).detach();
    return true;
}

bool OnsetListener::waitForSilence(int quietMs, int timeoutMs)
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

void OnsetListener::arm(Clock::time_point from)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Both change under one lock, so an arrival from the previous round is never measured against
    // the new moment.
    armedAt_ = from;
    arrived_ = false;
}

double OnsetListener::waitForSound(int timeoutMs)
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

void OnsetListener::run()
{
    float piece[kPiece];
    for (;;) {
        if (pa_simple_read(stream_, piece, sizeof piece, nullptr) < 0)
            return;
        // Taken before the scan and the lock, so that neither delays the date.
        const auto now = Clock::now();
        if (std::none_of(piece, piece + kPiece, [](float x) { return std::fabs(x) > 0.01f; }))
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        lastHeard_ = now;
        // Only the first loud piece after arming counts; armedAt_ starts at the maximum, so
        // nothing counts before arm().
        if (!arrived_ && now >= armedAt_) {
            arrived_ = true;
            arrivedAt_ = now;
        }
    }
}

} // namespace benchsupport
