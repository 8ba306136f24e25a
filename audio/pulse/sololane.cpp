#include "sololane.h"

#include "pulsebackend.h"
#include "tuning.h"

namespace tambrel::audio {

SoloLane::SoloLane(PulseBackend &backend, int device, int lane)
    : Output(backend, device, lane, kSoloQueue, kSoloRequestPulse)
{}

bool SoloLane::claim()
{
    if (!running() || laneState_ != State::Free)
        return false;
    laneState_ = State::Claimed;
    return true;
}

void SoloLane::opened()
{
    laneState_ = State::Free;
    writeIndex_ = 0;
}

// Its queue went with the stream; the shared stream takes its sounds.
void SoloLane::closed()
{
    laneState_ = State::Free;
    backend().returnSounds(device(), lane(), 0, false);
}

// Its queue is long enough as it is; once dry, it has played out the last of
// its sound.
void SoloLane::underflowed()
{
    if (dry())
        drained();
}

void SoloLane::wrote(size_t bytes)
{
    writeIndex_ += static_cast<int64_t>(bytes);
    laneState_ = laneState_ == State::Claimed || laneState_ == State::Playing ? State::Playing
                                                                              : State::Draining;
}

void SoloLane::nothingPlays()
{
    if (laneState_ == State::Claimed)
        laneState_ = State::Free;
    else if (laneState_ == State::Playing)
        laneState_ = State::Draining;
}

// A lane that still has a sound's end queued first waits for it to play out.
pa_usec_t SoloLane::quietSpell() const
{
    const bool queued = laneState_ == State::Playing || laneState_ == State::Draining;
    return queued ? kSoloQueueMost * 5 / 4 : kCorkAfter;
}

bool SoloLane::mayCork()
{
    if (laneState_ == State::Draining) {
        // Without word of its underflow, a queue's length after it ran dry.
        drained();
        armCorkTimer(kCorkAfter);
        return false;
    }
    return laneState_ == State::Free;
}

void SoloLane::drained()
{
    // A recall under way returns the sounds itself, with what it dropped.
    if (laneState_ == State::Recalling)
        return;
    if (laneState_ == State::Playing)
        laneState_ = State::Claimed;
    else if (laneState_ == State::Draining)
        laneState_ = State::Free;
    else
        return;
    // The quiet spell that ends in corking starts only now.
    if (dry() && corkTimerArmed())
        armCorkTimer(kCorkAfter);
    backend().returnSounds(device(), lane(), 0, false);
}

void SoloLane::recall()
{
    if (laneState_ == State::Recalling)
        return;
    if (!running()) {
        recalled(0);
        return;
    }
    laneState_ = State::Recalling;
    flush();
    pa_operation *op = pa_stream_update_timing_info(stream(), &SoloLane::flushMeasured, this);
    if (!op) {
        recalled(0);
        return;
    }
    pa_operation_unref(op);
}

void SoloLane::flushMeasured(pa_stream *stream, int success, void *self)
{
    auto *lane = static_cast<SoloLane *>(self);
    // A stream closed meanwhile has returned its sounds already.
    if (stream != lane->stream() || lane->laneState_ != State::Recalling)
        return;
    constexpr int64_t frameBytes = 2 * sizeof(float);
    size_t unplayed = 0;
    const pa_timing_info *info = success ? pa_stream_get_timing_info(stream) : nullptr;
    if (info && !info->write_index_corrupt) {
        if (info->write_index >= 0 && info->write_index <= lane->writeIndex_)
            unplayed = static_cast<size_t>((lane->writeIndex_ - info->write_index) / frameBytes);
        lane->writeIndex_ = info->write_index;
    }
    lane->recalled(unplayed);
}

void SoloLane::recalled(size_t unplayed)
{
    laneState_ = State::Free;
    PulseBackend &backend = this->backend();
    // A lane recalled because its sink came back is made anew there, and its
    // sound waits in the shared stream meanwhile.
    const std::string wanted = backend.routeOf(device());
    const bool misrouted = running() && !wanted.empty() && wanted != sink();
    const bool keep = running() && !misrouted;
    backend.returnSounds(device(), lane(), unplayed, keep);
    // A sound that kept the lane starts on it again at once.
    if (keep && backend.render(device(), lane(), nullptr, 0) != kNothingPlays) {
        laneState_ = State::Claimed;
        feed();
    } else if (running() && !dry() && !corked()) {
        runDry();
    }
    backend.feedSharedOutputs(device());
    if (misrouted) {
        close();
        open();
    }
}

} // namespace tambrel::audio
