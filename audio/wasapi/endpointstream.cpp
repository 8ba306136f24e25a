#include "endpointstream.h"

#include <mmreg.h>

#include <algorithm>

namespace tambrel::audio {

namespace {
// What a plain event-driven client asks for; the service makes it at least
// one of its periods.
constexpr REFERENCE_TIME kBufferDuration = 10 * 10000;
// The stream is kept this many device periods ahead, or its whole buffer if
// smaller. Wine's driver makes the buffer three periods but hands the sound
// server only what fits in the server's queue (2.5 periods over a null sink);
// whatever is left waits for the driver's timer, one period later, in a
// second write that wakes Wine's PulseAudio thread again. Two periods ahead,
// a period mostly goes to the server at once. On Windows, where the buffer is
// about two periods, it changes little.
constexpr REFERENCE_TIME kAheadPeriods = 2;
} // namespace

EndpointStream::EndpointStream() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

EndpointStream::~EndpointStream()
{
    close();
    if (event_)
        CloseHandle(event_);
}

bool EndpointStream::open(IMMDevice *device, unsigned rate)
{
    close();
    if (!device || !event_ ||
        FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client_)))
        return false;
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = rate;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = 2 * sizeof(float);
    format.Format.nAvgBytesPerSec = rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(format) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    UINT32 bufferFrames = 0;
    REFERENCE_TIME period = 0;
    const DWORD flags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM |
                        AUDCLNT_STREAMFLAGS_SRC_DEFAULT_QUALITY | AUDCLNT_STREAMFLAGS_NOPERSIST;
    if (FAILED(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, flags, kBufferDuration, 0,
                                   &format.Format, nullptr)) ||
        FAILED(client_->SetEventHandle(event_)) || FAILED(client_->GetBufferSize(&bufferFrames)) ||
        FAILED(client_->GetDevicePeriod(&period, nullptr)) ||
        FAILED(client_->GetService(IID_PPV_ARGS(&render_)))) {
        close();
        return false;
    }
    const auto ahead = static_cast<UINT32>(kAheadPeriods * period * rate / 10000000);
    fillFrames_ = ahead > 0 ? std::min(bufferFrames, ahead) : bufferFrames;
    period_ = period;
    started_ = false;
    return true;
}

void EndpointStream::close()
{
    if (client_)
        client_->Stop();
    render_.Reset();
    client_.Reset();
    fillFrames_ = 0;
    period_ = 0;
}

EndpointStream::Result EndpointStream::check(HRESULT result)
{
    if (SUCCEEDED(result))
        return Result::Ok;
    close();
    return Result::Lost;
}

size_t EndpointStream::room(Result *result)
{
    UINT32 padding = 0;
    *result = isOpen() ? check(client_->GetCurrentPadding(&padding)) : Result::Lost;
    if (*result != Result::Ok || padding >= fillFrames_)
        return 0;
    return fillFrames_ - padding;
}

float *EndpointStream::buffer(size_t frames, Result *result)
{
    BYTE *data = nullptr;
    *result = check(render_->GetBuffer(static_cast<UINT32>(frames), &data));
    return *result == Result::Ok ? reinterpret_cast<float *>(data) : nullptr;
}

EndpointStream::Result EndpointStream::release(size_t frames, bool silent)
{
    const Result result = check(render_->ReleaseBuffer(static_cast<UINT32>(frames),
                                                       silent ? AUDCLNT_BUFFERFLAGS_SILENT : 0));
    if (result != Result::Ok || started_)
        return result;
    // Started only once its first fill is in, as the documented rendering
    // example does: Wine's driver pads a stream it sees run dry with
    // silence, which then stays queued ahead of every later sound.
    started_ = true;
    return check(client_->Start());
}

EndpointStream::Result EndpointStream::drop()
{
    if (!isOpen())
        return Result::Lost;
    if (check(client_->Stop()) != Result::Ok || check(client_->Reset()) != Result::Ok)
        return Result::Lost;
    started_ = false;
    return Result::Ok;
}

} // namespace tambrel::audio
