// One shared-mode, event-driven WASAPI stream of interleaved stereo float
// frames at the engine's rate, which the audio service converts to its mix
// format. It keeps at most two periods queued: a sound started on it is heard
// within them, and one stopped stops as soon.
#pragma once

#include <windows.h>

#include <audioclient.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <chrono>
#include <cstddef>
#include <string>

namespace tambrel::audio {

// Used on the backend's audio thread only.
class EndpointStream
{
public:
    enum class Result
    {
        Ok,
        Lost, // the endpoint or the service went away: close and open again
    };

    EndpointStream();
    ~EndpointStream();
    EndpointStream(const EndpointStream &) = delete;
    EndpointStream &operator=(const EndpointStream &) = delete;

    // Opens the stream on `device`, with nothing queued; the first write
    // starts it. False when the endpoint refuses it.
    bool open(IMMDevice *device, unsigned rate);
    void close();
    bool isOpen() const { return client_ != nullptr; }
    // Signalled whenever the service wants more frames, once a device period.
    HANDLE event() const { return event_; }
    std::chrono::nanoseconds period() const { return std::chrono::nanoseconds(period_ * 100); }

    // Room for this many frames now; 0 when full or lost.
    size_t room(Result *result);
    // Hands `frames` rendered by `render(out, frames)` to the service, which
    // returns the frames it wrote or silence for a negative count.
    template <typename Render> Result write(size_t frames, Render render);
    // Drops what is queued and not played yet; the next write starts the
    // stream again.
    Result drop();

private:
    Result check(HRESULT result);
    float *buffer(size_t frames, Result *result);
    Result release(size_t frames, bool silent);

    Microsoft::WRL::ComPtr<IAudioClient> client_;
    Microsoft::WRL::ComPtr<IAudioRenderClient> render_;
    HANDLE event_ = nullptr;
    UINT32 fillFrames_ = 0;     // the most it keeps queued
    REFERENCE_TIME period_ = 0; // the device period, in 100 ns units
    bool started_ = false;
};

template <typename Render>
EndpointStream::Result EndpointStream::write(size_t frames, Render render)
{
    Result result = Result::Ok;
    float *out = buffer(frames, &result);
    if (!out)
        return result;
    const long long wrote = render(out, frames);
    if (wrote < 0)
        return release(frames, true);
    return release(static_cast<size_t>(wrote), false);
}

} // namespace tambrel::audio
