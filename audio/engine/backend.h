// The one seam between the engine (handles, mixer, decoder thread) and the
// platform's sound service. A backend runs one output per device in use and
// asks the engine's mixer for samples from its own audio thread. There is one
// backend per system, linked in its place: PulseAudio's (pulse/, which
// PipeWire serves too) and WASAPI's (wasapi/). The words used here (lane,
// dry, recall, return, step back) are defined in audio/README.md.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tambrel::audio {

// Each device in use has a shared output (lane 0), which mixes whatever is
// handed to it and keeps little queued, so the sounds it mixes start soon and
// stop at once. A backend whose service wakes it often (WASAPI's, a period at
// a time) needs nothing more. One whose service is spared by long queues
// (PulseAudio's) also has a few solo streams (lanes 1 and up), each fed far
// ahead with one sound: a solo stream that has nothing queued plays what it
// is given at once, whatever else plays.

// The most a solo lane ever has queued at the service, in milliseconds. A
// sound keeps this much of what it played, so that it can step back over
// whatever a recall drops.
constexpr unsigned kMostQueuedMs = 340;

// What the render function returns when nothing plays on the lane.
constexpr size_t kNothingPlays = static_cast<size_t>(-1);

// Mixes up to `frames` interleaved stereo float frames for lane `lane` of
// `device` into `out` and returns how many it wrote: all of them on lane 0;
// on a solo lane only what every sound on it has decoded, so never silence
// in the middle of a sound (0 while its decoder is behind). A sound on a solo
// lane ends only once the lane has played it out (the return function), so
// that it can be stopped until it is heard no more. Returns
// kNothingPlays, leaving `out` alone, when nothing plays on the lane, and the
// stream then runs dry (the service plays silence). With `frames` 0 it writes
// nothing and only tells whether anything plays. Called on the backend's
// audio thread and from the Backend calls, never by two threads at once. Must
// not block for long, allocate or do file I/O.
using RenderFunction = size_t (*)(void *context, int device, int lane, float *out, size_t frames);

// Solo lane `lane` of `device` returns its sounds to the engine: the service
// dropped the last `unplayed` frames it was given (0 when they went with the
// connection, or when the lane played out all it had). Every sound on the lane steps back
// that many frames, or as far as it played there; one that has nothing left
// to play ends. With `keep`, a sound that plays on where it was keeps the lane,
// and the backend feeds the lane again when the render function says
// something plays on it; every other sound moves to lane 0 of its device.
// Called where the render function is called, under the same rule.
using ReturnFunction = void (*)(void *context, int device, int lane, size_t unplayed, bool keep);

struct OutputDevice
{
    std::string name;   // shown to the user, UTF-8
    std::string driver; // the service's own name for it
};

// The sink that device `device` plays on while the service has the sinks
// `present`: its own while present, otherwise the service's default (empty).
// Device 0 always plays on the default, and so does a device past the list.
inline std::string routeFor(const std::vector<OutputDevice> &devices,
                            const std::vector<std::string> &present, int device)
{
    if (device <= 0 || device >= static_cast<int>(devices.size()))
        return {};
    for (const std::string &sink : present)
        if (sink == devices[device].driver)
            return sink;
    return {};
}

// The connection lives as long as the process. When the service fails or goes
// away, the backend reconnects in the background (first attempt at once, then
// at most a second apart) and reopens every output it had; no call waits for
// this. Meanwhile each output it was asked for keeps calling the render
// function at the output rate and throws the samples away, so streams keep
// time as if they played to a silent device.
class Backend
{
public:
    virtual ~Backend() = default;

    // Starts the connection and waits a bounded time for the first one to
    // list the devices; device 0 is the default output. Returns false when no
    // service answered in time; the backend goes on trying regardless.
    // Called once.
    virtual bool connect(unsigned rate, RenderFunction render, ReturnFunction returnSounds,
                         void *context) = 0;

    // The devices listed by the first connection, fixed when connect()
    // returned: empty when it returned false. Device numbers stay what they
    // were whatever the service does later (see routeFor()).
    virtual const std::vector<OutputDevice> &devices() const = 0;

    // Starts the output for `device` unless it exists; device 0 exists even
    // when devices() is empty. With `wait` true and the service connected,
    // waits a bounded time until it runs. Returns whether it runs now; it is
    // rendered (silently while the service is away) either way.
    virtual bool startOutput(int device, bool wait) = 0;

    // A solo lane of the running output of `device` with nothing queued,
    // reserved for one sound until the render function first says nothing
    // plays on it; 0 when none is free (the sound then goes to lane 0), and
    // always 0 from a backend without solo lanes.
    // Each device has a fixed number of solo streams; one that failed is
    // opened again in the background when a sound next asks for one.
    virtual int claimLane(int device) = 0;

    // Renders at once what the running stream of `lane` of `device` can take
    // now and hands it to the service without waiting for an answer: on the
    // calling thread, or on the backend's audio thread, woken for it. A
    // stream that has run dry, or whose sound's decoder was behind, asks for
    // nothing more, so call this whenever something starts playing on it or
    // its decoder caught up. Does nothing for a stream that does not run
    // (yet); a starting one asks for its first samples itself.
    virtual void feed(int device, int lane) = 0;

    // Drops what the running stream of `lane` of `device` has handed to the
    // service and the service has not played yet, provided nothing plays on
    // the lane any more (the render function, asked with no frames, says).
    // Called after a stop: the stopped sound's queued end is not heard, and
    // the next sound is not queued behind it. A solo lane on which something
    // still plays is recalled instead (recall()). Paused sounds go on
    // where they were, so a pause on lane 0, which keeps little queued, must
    // not call this.
    virtual void flush(int device, int lane) = 0;

    // Drops what solo lane `lane` of `device` has queued, at once, and once
    // the service says how much of it was unplayed, calls the return
    // function with that on the audio thread (with `keep`, unless the
    // connection went meanwhile or the lane is to be remade on a sink that
    // came back) and feeds the lane and lane 0 of every device. For a pause,
    // a move or a change of volume of a sound on a solo lane, which must be
    // heard at once rather than after the queue. Does nothing for lane 0 or a
    // lane already being recalled.
    virtual void recall(int device, int lane) = 0;
};

// The backend of this platform, defined by the backend library the program
// links. Never deleted: its threads run until exit.
Backend *createBackend();

} // namespace tambrel::audio
