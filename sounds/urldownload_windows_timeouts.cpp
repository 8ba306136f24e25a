/*
 * Tells a polling caller when a binding has waited too long: past a fixed time while connecting,
 * or below a least average speed while transferring. Every change of phase restarts the clock and
 * the samples, so neither limit counts time from before it.
 */
#include "urldownload_windows_timeouts.h"

namespace urlmondownload {

using std::chrono::milliseconds;
using std::chrono::seconds;

TransferTimeouts::TransferTimeouts(const UrlDownloadLimits &limits) : limits_(limits)
{
    start(Phase::Connecting, 0);
}

void TransferTimeouts::connecting(qint64 received)
{
    start(Phase::Connecting, received);
}

void TransferTimeouts::transferring(qint64 received)
{
    start(Phase::Transferring, received);
}

bool TransferTimeouts::expired(Clock::time_point now, qint64 received)
{
    if (phase_ == Phase::Connecting) {
        // As with libcurl, 0 stands for its default of 300 s.
        const long connectMs = limits_.connectTimeoutMs > 0 ? limits_.connectTimeoutMs : 300000;
        return now - phaseStart_ >= milliseconds(connectMs);
    }
    if (limits_.lowSpeedSeconds <= 0 || limits_.lowSpeedBytesPerSecond <= 0)
        return false;
    // The average over the last lowSpeedSeconds, once there have been as many.
    const auto window = seconds(limits_.lowSpeedSeconds);
    samples_.emplace_back(now, received);
    // Keeps in front the newest sample that is at least a window old. With a window of 30 s at 100
    // s, samples at 60, 70 and 80 s leave 70 in front.
    while (samples_.size() > 1 && samples_[1].first <= now - window)
        samples_.pop_front();
    return samples_.front().first <= now - window &&
           received - samples_.front().second <
               qint64(limits_.lowSpeedBytesPerSecond) * limits_.lowSpeedSeconds;
}

void TransferTimeouts::start(Phase phase, qint64 received)
{
    phase_ = phase;
    phaseStart_ = Clock::now();
    samples_.assign(1, {phaseStart_, received});
}

} // namespace urlmondownload
