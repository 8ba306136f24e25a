#pragma once

#include "urldownload.h"

#include <chrono>
#include <deque>
#include <utility>

namespace urlmondownload {

// The connect time-out and the stall limit of one binding, which urlmon does
// not keep for us. It starts connecting.
class TransferTimeouts
{
public:
    using Clock = std::chrono::steady_clock;

    explicit TransferTimeouts(const UrlDownloadLimits &limits);

    // A connection is being made, or a request has gone out; received is the
    // count of body bytes so far.
    void connecting(qint64 received);
    void transferring(qint64 received);

    // Whether the time-out of the phase has run out.
    bool expired(Clock::time_point now, qint64 received);

private:
    enum class Phase
    {
        Connecting,
        Transferring
    };

    void start(Phase phase, qint64 received);

    const UrlDownloadLimits limits_;
    Phase phase_ = Phase::Connecting;
    Clock::time_point phaseStart_;
    // (when, bytes so far) over the stall limit's window.
    std::deque<std::pair<Clock::time_point, qint64>> samples_;
};

} // namespace urlmondownload
