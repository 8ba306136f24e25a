// The one seam between the engine (handles, mixer, decoder thread) and the
// platform's sound service. A backend runs one output per device in use and
// asks the engine's mixer for samples from its own audio thread. The one
// backend is PulseAudio's (pulse/pulsebackend.cpp, which PipeWire serves
// too); a port to another system would implement this class.
#ifndef TAMBREL_AUDIO_BACKEND_H
#define TAMBREL_AUDIO_BACKEND_H

#include <cstddef>
#include <string>
#include <vector>

namespace tambrel::audio {

// Fills `frames` interleaved stereo float frames for `device` and returns
// true; returns false, leaving `out` alone, when nothing plays on `device`, and
// the output then runs dry (the service plays silence). With `frames` 0 it
// writes nothing and only tells whether anything plays on `device`. Called on
// the backend's audio thread and from the Backend calls, never by two threads
// at once. Must not block for long, allocate or do file I/O.
using RenderFunction = bool (*)(void *context, int device, float *out, size_t frames);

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
    virtual bool connect(unsigned rate, RenderFunction render, void *context) = 0;

    // The devices listed by the first connection, fixed when connect()
    // returned: empty when it returned false. Device numbers stay what they
    // were whatever the service does later (see routeFor()).
    virtual const std::vector<OutputDevice> &devices() const = 0;

    // Starts the output for `device` unless it exists; device 0 exists even
    // when devices() is empty. With `wait` true and the service connected,
    // waits a bounded time until it runs. Returns whether it runs now; it is
    // rendered (silently while the service is away) either way.
    virtual bool startOutput(int device, bool wait) = 0;

    // Renders at once, on the calling thread, what the running output of
    // `device` can take now and hands it to the service without waiting for an
    // answer. An output that has run dry asks for nothing more, so call this
    // whenever something starts playing on `device`. Does nothing for an output
    // that does not run (yet); a starting one asks for its first samples itself.
    virtual void feed(int device) = 0;

    // Drops what the running output of `device` has handed to the service and
    // the service has not played yet, provided nothing plays on `device` any
    // more (the render function, asked with no frames, says). Called after a
    // stop: the stopped sound's queued end is not heard, and the next sound is
    // not queued behind it. Paused sounds go on where they were, so a pause,
    // which keeps nothing of what was queued, must not call this.
    virtual void dropQueued(int device) = 0;
};

// The backend of this platform, defined by the backend library the program
// links. Never deleted: its threads run until exit.
Backend *createBackend();

} // namespace tambrel::audio

#endif
