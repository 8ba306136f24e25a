// A ring of interleaved stereo float frames between a producer (the decoder)
// and a consumer (the mixer). Lock-free: each side moves only its own counter,
// and the counters never wrap in practice (64 bits of frames).
// The producer leaves the last `history` consumed frames alone, so that the
// consumer can step back over them.
//
// Each side is used by one thread at a time, though not always by the same
// one: a sound's first frames are written on the thread that creates it
// before the decoder thread takes the ring over, and the mixer runs on
// whichever thread the backend renders on. Whoever hands a side to another
// thread orders the two (a lock, or publishing the ring). Debug builds assert
// that no side is ever in use on two threads at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#ifndef NDEBUG
#include <cassert>
#include <thread>
#endif

namespace tambrel::audio {

class FrameRing
{
public:
    FrameRing(size_t capacityFrames, size_t historyFrames)
        : capacity_(capacityFrames), history_(std::min(historyFrames, capacityFrames)),
          frames_(new float[2 * capacityFrames])
    {}

    size_t capacity() const { return capacity_; }
    // Frames ever written and ever consumed.
    uint64_t written() const { return written_.load(std::memory_order_acquire); }
    uint64_t consumed() const { return consumed_.load(std::memory_order_acquire); }

    // Producer: the free space that follows the last written frame without
    // crossing the ring's end, at most `maxFrames` long. Write into it, then
    // commit what was written.
    float *writeSpan(size_t maxFrames, size_t *frames)
    {
#ifndef NDEBUG
        const SideInUse use(producerThread_);
#endif
        const uint64_t written = written_.load(std::memory_order_relaxed);
        const size_t start = static_cast<size_t>(written % capacity_);
        // Just after the consumer stepped back, the ring may hold more than
        // its capacity less the history: then nothing is free.
        const uint64_t consumedNow = consumed();
        const uint64_t held = written - consumedNow + std::min<uint64_t>(consumedNow, history_);
        const size_t free = held >= capacity_ ? 0 : capacity_ - static_cast<size_t>(held);
        *frames = std::min({free, maxFrames, capacity_ - start});
        return frames_.get() + 2 * start;
    }
    void commit(size_t frames)
    {
#ifndef NDEBUG
        const SideInUse use(producerThread_);
#endif
        written_.store(written_.load(std::memory_order_relaxed) + frames,
                       std::memory_order_release);
    }

    // Consumer: adds up to `frames` buffered frames, scaled by `gain`, to `out`
    // and consumes them; returns how many it took.
    size_t mixInto(float *__restrict out, size_t frames, float gain)
    {
#ifndef NDEBUG
        const SideInUse use(consumerThread_);
#endif
        uint64_t position = consumed_.load(std::memory_order_relaxed);
        const size_t take = std::min(frames, static_cast<size_t>(written() - position));
        size_t left = take;
        while (left > 0) {
            const size_t at = static_cast<size_t>(position % capacity_);
            const size_t run = std::min(left, capacity_ - at);
            const float *__restrict from = frames_.get() + 2 * at;
            for (size_t i = 0; i < 2 * run; ++i)
                out[i] += gain * from[i];
            out += 2 * run;
            position += run;
            left -= run;
        }
        peak_ = std::max(peak_, position);
        consumed_.store(position, std::memory_order_release);
        return take;
    }

    // Consumer: steps back up to `frames` consumed frames, no further than the
    // history behind the furthest frame it ever consumed (the producer may
    // have written over anything older); returns how far it went.
    size_t rewind(size_t frames)
    {
#ifndef NDEBUG
        const SideInUse use(consumerThread_);
#endif
        const uint64_t position = consumed_.load(std::memory_order_relaxed);
        const uint64_t oldest = peak_ > history_ ? peak_ - history_ : 0;
        const size_t back = static_cast<size_t>(std::min<uint64_t>(frames, position - oldest));
        consumed_.store(position - back, std::memory_order_release);
        return back;
    }

    // Empties the ring. Only while neither side uses it.
    void reset()
    {
#ifndef NDEBUG
        const SideInUse producer(producerThread_);
        const SideInUse consumer(consumerThread_);
#endif
        written_.store(0, std::memory_order_relaxed);
        consumed_.store(0, std::memory_order_relaxed);
        peak_ = 0;
    }

private:
    const size_t capacity_;
    const size_t history_;
    std::unique_ptr<float[]> frames_;
    std::atomic<uint64_t> written_{0};  // moved by the producer only
    std::atomic<uint64_t> consumed_{0}; // moved by the consumer only
    uint64_t peak_ = 0;                 // the consumer's only: the most consumed_ ever was

#ifndef NDEBUG
    // Marks a side as in use by this thread for one call. Relaxed, so that
    // the check orders nothing: a hand-over that lacks an order of its own is
    // still ThreadSanitizer's to find.
    class SideInUse
    {
    public:
        explicit SideInUse(std::atomic<std::thread::id> &side) : side_(side)
        {
            std::thread::id idle;
            const bool alone = side_.compare_exchange_strong(idle, std::this_thread::get_id(),
                                                             std::memory_order_relaxed);
            assert(alone && "two threads use the same side of a FrameRing at once");
        }
        ~SideInUse() { side_.store(std::thread::id(), std::memory_order_relaxed); }
        SideInUse(const SideInUse &) = delete;
        SideInUse &operator=(const SideInUse &) = delete;

    private:
        std::atomic<std::thread::id> &side_;
    };
    std::atomic<std::thread::id> producerThread_{}; // the thread in a producer call
    std::atomic<std::thread::id> consumerThread_{}; // the thread in a consumer call
#endif
};

} // namespace tambrel::audio
