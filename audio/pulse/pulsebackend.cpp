#include "pulsebackend.h"

#include "realtime.h"
#include "sharedoutput.h"
#include "sololane.h"
#include "tuning.h"

#include <algorithm>

namespace tambrel::audio {
namespace {

constexpr size_t kScratchFrames = 1024;
constexpr const char *kDefaultName = "默认输出设备";

} // namespace

bool PulseBackend::connect(unsigned rate, RenderFunction render, ReturnFunction returnSounds,
                           void *context)
{
    if (loop_.started())
        return false;
    rate_ = rate;
    render_ = render;
    returnSounds_ = returnSounds;
    engine_ = context;
    scratch_.reset(new float[2 * kScratchFrames]);
    if (!loop_.start("tambrel-audio"))
        return false;
    loop_.lock();
    const pid_t loopThread = loop_.threadId();
    loop_.unlock();
    // Before any stream runs: the request may wait for the system bus.
    if (loopThread)
        raiseThreadPriority(loopThread);

    loop_.lock();
    connection_.attempt();
    const bool connected =
        loop_.waitFor([this] { return connection_.firstDone(); }) && connection_.ready();
    if (connected) {
        devices_.push_back({kDefaultName, "default"});
        const std::vector<OutputDevice> &sinks = connection_.firstListing();
        devices_.insert(devices_.end(), sinks.begin(), sinks.end());
    }
    connection_.closeFirstListing();
    outputs_.assign(std::max<size_t>(1, devices_.size()), nullptr);
    loop_.unlock();
    return connected;
}

bool PulseBackend::startOutput(int device, bool wait)
{
    if (!loop_.started() || device < 0 || device >= static_cast<int>(outputs_.size()))
        return false;
    loop_.lock();
    SharedOutput *output = outputs_[device];
    if (!output) {
        output = new SharedOutput(*this, device);
        outputs_[device] = output;
    }
    open(*output);
    // For the shared stream and the first solo lane, which the first sound
    // takes; the others follow in the background.
    if (wait && output->state() != Output::State::Closed)
        loop_.waitFor([output] {
            if (!output->running())
                return output->state() == Output::State::Closed;
            return output->lanes.empty() || output->lanes[0]->running() ||
                   output->lanes[0]->state() == Output::State::Closed;
        });
    const bool running = output->running();
    loop_.unlock();
    return running;
}

int PulseBackend::claimLane(int device)
{
    if (!loop_.started())
        return 0;
    loop_.lock();
    int lane = 0;
    SharedOutput *shared = sharedOf(device);
    if (shared && connection_.ready()) {
        for (SoloLane *solo : shared->lanes) {
            if (solo->claim()) {
                lane = solo->lane();
                break;
            }
        }
        openSoloLanes(*shared);
    }
    loop_.unlock();
    return lane;
}

void PulseBackend::feed(int device, int lane)
{
    if (!loop_.started())
        return;
    // The loop thread holds this lock only while it runs callbacks.
    loop_.lock();
    Output *output = outputOf(device, lane);
    // What the server asked for and has not been given yet; no round trip.
    if (output && output->running())
        output->feed();
    loop_.unlock();
}

void PulseBackend::flush(int device, int lane)
{
    if (!loop_.started())
        return;
    loop_.lock();
    SharedOutput *shared = lane == 0 ? sharedOf(device) : nullptr;
    if (SoloLane *solo = soloOf(device, lane)) {
        // Flushing a solo lane always goes through a recall, which keeps its
        // write index known.
        solo->recall();
    } else if (shared && shared->running() && !shared->dry() &&
               render(device, 0, nullptr, 0) == kNothingPlays) {
        // Asked under the loop lock, so no sound can start between the
        // answer and the flush. Before the flush, whose underflow is then not
        // taken for lateness.
        shared->runDry();
        shared->flush();
    }
    loop_.unlock();
}

void PulseBackend::recall(int device, int lane)
{
    if (!loop_.started() || lane <= 0)
        return;
    loop_.lock();
    if (SoloLane *solo = soloOf(device, lane))
        solo->recall();
    loop_.unlock();
}

std::string PulseBackend::routeOf(int device) const
{
    return routeFor(devices_, connection_.presentSinks(), device);
}

SharedOutput *PulseBackend::sharedOf(int device) const
{
    if (device < 0 || device >= static_cast<int>(outputs_.size()))
        return nullptr;
    return outputs_[device];
}

SoloLane *PulseBackend::soloOf(int device, int lane) const
{
    SharedOutput *shared = sharedOf(device);
    if (!shared || lane <= 0 || lane > static_cast<int>(shared->lanes.size()))
        return nullptr;
    return shared->lanes[lane - 1];
}

Output *PulseBackend::outputOf(int device, int lane) const
{
    if (lane == 0)
        return sharedOf(device);
    return soloOf(device, lane);
}

void PulseBackend::open(SharedOutput &shared)
{
    startSilentClock();
    shared.open();
}

// Keeps the solo lanes of the device open. The server makes streams one
// after another, so they are opened one at a time, and only once the shared
// stream runs: the shared stream of another device, which a sound may be
// moving to, waits behind one solo stream at most.
void PulseBackend::openSoloLanes(SharedOutput &shared)
{
    if (!connection_.ready() || !shared.running())
        return;
    for (const SoloLane *solo : shared.lanes)
        if (solo->state() == Output::State::Opening)
            return;
    for (SoloLane *solo : shared.lanes) {
        if (solo->state() == Output::State::Closed) {
            solo->open();
            return;
        }
    }
    if (shared.lanes.size() >= (connection_.pipewire() ? kSoloLanesPipeWire : kSoloLanesPulse))
        return;
    auto *solo = new SoloLane(*this, shared.device(), static_cast<int>(shared.lanes.size()) + 1);
    shared.lanes.push_back(solo);
    solo->open();
}

void PulseBackend::streamReady(Output &output)
{
    // The sink may have come back while the stream was being made.
    reroute();
    // Sounds that played on in the silence while the shared stream was made
    // go on here; corked, it asks for nothing.
    if (output.lane() == 0 && output.running() &&
        render(output.device(), 0, nullptr, 0) != kNothingPlays)
        output.feed();
    if (output.running())
        openSoloLanes(*outputs_[output.device()]);
}

void PulseBackend::feedSharedOutputs(int device)
{
    for (SharedOutput *shared : outputs_)
        if (shared && shared->running() && shared->device() != device)
            shared->feed();
    if (outputs_[device]->running())
        outputs_[device]->feed();
}

void PulseBackend::connectionReady()
{
    for (SharedOutput *shared : outputs_)
        if (shared)
            open(*shared);
}

void PulseBackend::connectionLost()
{
    for (SharedOutput *shared : outputs_) {
        if (!shared)
            continue;
        // Solo lanes first: their sounds go on in the shared stream's silence.
        for (SoloLane *solo : shared->lanes)
            solo->close();
        shared->close();
    }
}

// Sends each output back to its own sink once the server has it again. The
// stream is made anew on that sink rather than moved: servers remember moves
// (PulseAudio's module-stream-restore, WirePlumber's restore) and would send
// the board's other outputs, the default one too, after it.
//
// A solo lane on the wrong sink returns its sound to the shared stream, which
// is sent back with it, and is made anew once free.
void PulseBackend::reroute()
{
    for (SharedOutput *shared : outputs_) {
        if (!shared)
            continue;
        const std::string wanted = routeOf(shared->device());
        for (SoloLane *solo : shared->lanes) {
            if (!solo->running() || solo->laneState() == SoloLane::State::Recalling ||
                wanted == solo->sink())
                continue;
            if (wanted.empty()) {
                solo->followDefault();
            } else if (solo->laneState() != SoloLane::State::Free) {
                solo->recall();
            } else {
                solo->close();
                solo->open();
            }
        }
        if (!shared->running() || wanted == shared->sink())
            continue;
        if (wanted.empty()) {
            // Its sink is gone; the server has moved the stream to the default.
            shared->followDefault();
            continue;
        }
        shared->close();
        open(*shared);
    }
}

void PulseBackend::startSilentClock()
{
    if (!silentClock_)
        silentClock_ = loop_.timer(kSilentTick, &PulseBackend::silentTick, this);
}

// Renders each shared output that does not run at its rate, throwing the
// samples away, and opens again one that failed on a connected server.
void PulseBackend::silentTick(pa_mainloop_api *api, pa_time_event *event, const struct timeval *,
                              void *self)
{
    auto *backend = static_cast<PulseBackend *>(self);
    const bool ready = backend->connection_.ready();
    const pa_usec_t now = pa_rtclock_now();
    bool waiting = false;
    for (SharedOutput *output : backend->outputs_) {
        if (!output || output->running())
            continue;
        waiting = true;
        if (ready && output->state() == Output::State::Closed &&
            now - output->openedAt() >= kReopenAfter)
            backend->open(*output);
        // A stream being made on a connected server is not rendered: the
        // sounds moving to it keep playing where they are until it runs.
        if (ready && output->state() != Output::State::Closed)
            continue;
        if (output->silentStart == 0) {
            output->silentStart = now;
            output->silentFrames = 0;
            continue;
        }
        const uint64_t due = (now - output->silentStart) * backend->rate_ / PA_USEC_PER_SEC;
        while (output->silentFrames < due) {
            const size_t frames =
                static_cast<size_t>(std::min<uint64_t>(due - output->silentFrames, kScratchFrames));
            backend->render(output->device(), 0, backend->scratch_.get(), frames);
            output->silentFrames += frames;
        }
    }
    if (!waiting) {
        api->time_free(event);
        backend->silentClock_ = nullptr;
        return;
    }
    backend->loop_.restart(event, kSilentTick);
}

Backend *createBackend()
{
    return new PulseBackend;
}

} // namespace tambrel::audio
