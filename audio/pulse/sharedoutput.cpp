#include "sharedoutput.h"

#include "pulsebackend.h"
#include "tuning.h"

#include <algorithm>

namespace tambrel::audio {

SharedOutput::SharedOutput(PulseBackend &backend, int device)
    : Output(backend, device, 0, kTargetLatency, kRequestPulse)
{}

void SharedOutput::closed()
{
    silentStart = pa_rtclock_now();
    silentFrames = 0;
    backend().startSilentClock();
}

void SharedOutput::started()
{
    silentStart = 0;
}

void SharedOutput::retarget(pa_usec_t queue)
{
    calmSince_ = pa_rtclock_now();
    setQueue(queue);
}

// Running dry when nothing plays is what the output is meant to do. Just
// after it starts again, the server reports the underflow it had while dry,
// or the one a flush of its queue left, only once the first samples are on
// their way; and one late wake-up can leave more than one underflow while a
// new queue takes effect. None of these is a new lateness.
void SharedOutput::underflowed()
{
    if (underflowExpected())
        return;
    if (queue() < kMaxTargetLatency)
        retarget(std::min(2 * queue(), kMaxTargetLatency));
    else
        calmSince_ = pa_rtclock_now();
}

void SharedOutput::wrote(size_t)
{
    if (queue() > kTargetLatency && pa_rtclock_now() - calmSince_ >= kCalmSpell)
        retarget(std::max(queue() / 2, kTargetLatency));
}

} // namespace tambrel::audio
