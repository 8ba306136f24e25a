// The one seam between the mixer and the platform's sound service. A backend
// runs one output stream per device in use and asks the mixer for samples from
// its own audio thread. The one backend is PulseAudio's (pulsebackend.cpp, which
// PipeWire serves too); a port to another system would implement this class.
#ifndef TAMBREL_AUDIO_BACKEND_H
#define TAMBREL_AUDIO_BACKEND_H

#include <cstddef>
#include <string>
#include <vector>

namespace tambrel::audio {

// Fills `frames` interleaved stereo float frames for `device` and returns
// true; returns false, leaving `out` alone, when nothing plays on `device`, and
// the output then runs dry (the service plays silence). Called on the backend's
// audio thread and from Backend::feed(), never by two threads at once. Must not
// block for long, allocate or do file I/O.
using RenderFunction = bool (*)(void *context, int device, float *out, size_t frames);

struct OutputDevice
{
    std::string name;   // shown to the user, UTF-8
    std::string driver; // the service's own name for it
};

class Backend
{
public:
    virtual ~Backend() = default;

    // Connects to the service and lists its devices; device 0 is the default
    // output. Waits a bounded time. Returns false when no service answers.
    virtual bool connect(unsigned rate, RenderFunction render, void *context) = 0;

    // The devices found by connect(); fixed afterwards.
    virtual const std::vector<OutputDevice> &devices() const = 0;

    // Starts the running output stream for `device` unless it already exists.
    // With `wait` false this returns without waiting for the service; the
    // render function is called for the device once the stream runs.
    virtual bool startOutput(int device, bool wait) = 0;

    // Renders at once, on the calling thread, what the running output of
    // `device` can take now and hands it to the service without waiting for an
    // answer. An output that has run dry asks for nothing more, so call this
    // whenever something starts playing on `device`. Does nothing for an output
    // that does not run (yet); a starting one asks for its first samples itself.
    virtual void feed(int device) = 0;
};

// The backend of this platform. Never deleted: its threads run until exit.
Backend *createBackend();

} // namespace tambrel::audio

#endif
