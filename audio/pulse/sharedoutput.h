// A device's shared stream (lane 0): it mixes the sounds for which no solo
// lane is free, and those moved or paused off their solo lane. It keeps
// little queued, so that they start soon and stop at once; when the server
// runs out of samples while a sound plays (a busy machine woke us late), its
// queue doubles up to kMaxTargetLatency, and halves again after each calm
// spell.
//
// Between connections, and until its stream runs, the backend's silent clock
// renders it at the output rate into a scratch buffer, so that its sounds
// keep time as if they played to a silent device.
#pragma once

#include "output.h"

#include <cstdint>
#include <vector>

namespace tambrel::audio {

class SoloLane;

// All fields and calls are guarded by the main loop lock.
class SharedOutput : public Output
{
public:
    SharedOutput(PulseBackend &backend, int device);

    // Its device's solo lanes, lane n at n - 1; filled, never emptied.
    std::vector<SoloLane *> lanes;

    // The silent clock's account of it: when the current silent run started
    // (0 when it plays), and the frames rendered since.
    pa_usec_t silentStart = 0;
    uint64_t silentFrames = 0;

private:
    void closed() override;
    void started() override;
    void underflowed() override;
    void wrote(size_t bytes) override;
    void retarget(pa_usec_t queue);

    pa_usec_t calmSince_ = 0; // last underrun or change of queue
};

} // namespace tambrel::audio
