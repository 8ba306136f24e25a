// A solo lane: one of a device's solo streams, fed kSoloQueue ahead with one
// sound. With nothing queued it plays what it is given at once, whatever else
// plays, and its long queue rides out a late wake-up of ours.
//
// A sound on it ends only once the lane has played it out, so that it can be
// stopped until it is heard no more. A pause, a move or a change of volume
// must be heard at once rather than after the queue: the engine recalls the
// lane, which flushes the stream and asks the server for its write index,
// which the flush set back to the play position. The difference is what was
// dropped, and the lane returns its sounds to the engine with that much for
// them to step back over.
#pragma once

#include "output.h"

namespace tambrel::audio {

// All fields and calls are guarded by the main loop lock.
class SoloLane : public Output
{
public:
    enum class State
    {
        Free,      // nothing of a sound is queued at the server; may be claimed
        Claimed,   // reserved for a sound, which has nothing queued yet
        Playing,   // the claiming sound is queued
        Draining,  // nothing plays on it, but the end of a sound is still queued
        Recalling, // flushed; waits to hear how much that dropped
    };

    SoloLane(PulseBackend &backend, int device, int lane);

    State laneState() const { return laneState_; }
    // Reserves the running, free lane for a sound until the engine says
    // nothing plays on it.
    bool claim();
    // Flushes the lane and returns its sounds once the server has said how
    // much that dropped; nothing is written meanwhile. Does nothing while a
    // recall is under way. A lane that does not run returns its sounds at
    // once with nothing to step back.
    void recall();

private:
    void opened() override;
    void closed() override;
    void underflowed() override;
    bool writable() const override { return laneState_ != State::Recalling; }
    void wrote(size_t bytes) override;
    void nothingPlays() override;
    pa_usec_t quietSpell() const override;
    bool mayCork() override;

    // The lane has played out what it was given: the sounds that ended on it
    // end now.
    void drained();
    void recalled(size_t unplayed);
    static void flushMeasured(pa_stream *stream, int success, void *self);

    State laneState_ = State::Free;
    int64_t writeIndex_ = 0; // the server's write index, in bytes, as far as we know
};

} // namespace tambrel::audio
