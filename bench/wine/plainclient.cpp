// The cheapest event-driven shared-mode WASAPI client a Windows developer
// would write, bench_wine's peer for the audio library: one stream on the
// default render endpoint, stereo float at the mix rate with a 10 ms buffer,
// and one thread, registered with MMCSS as "Pro Audio", that fills whatever
// room the buffer has (buffer less padding) at each event with the voices
// that play, after a first fill with silence before the start. It decodes
// nothing: it makes its tones itself before they play.
// Calls, over lineremote's connection:
//
//   info                         rate, buffer frames and device period in frames
//   tone <hz> <seconds> <level>  makes a stereo sine tone: its number
//   play <tone>                  starts a voice of it: clockNs() just before
//   stop                         ends every voice
#include <winsock2.h>

#include <audioclient.h>
#include <avrt.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <objbase.h>
#include <wrl/client.h>

#include "lineremote.h"

#include <algorithm>
#include <cmath>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

constexpr REFERENCE_TIME kBufferDuration = 10 * 10000;

class Mixer
{
public:
    size_t addTone(std::vector<float> samples)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        tones_.push_back(std::move(samples));
        return tones_.size() - 1;
    }
    bool play(size_t tone)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tone >= tones_.size())
            return false;
        voices_.push_back({tone, 0});
        return true;
    }
    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        voices_.clear();
    }
    // Mixes `frames` stereo frames into `out`; false, leaving it alone, when
    // nothing plays.
    bool mix(float *out, size_t frames)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (voices_.empty())
            return false;
        std::fill(out, out + 2 * frames, 0.0f);
        for (Voice &voice : voices_) {
            const std::vector<float> &samples = tones_[voice.tone];
            const size_t n = std::min(2 * frames, samples.size() - voice.at);
            for (size_t i = 0; i < n; ++i)
                out[i] += samples[voice.at + i];
            voice.at += n;
        }
        voices_.erase(std::remove_if(voices_.begin(), voices_.end(),
                                     [this](const Voice &voice) {
                                         return voice.at >= tones_[voice.tone].size();
                                     }),
                      voices_.end());
        return true;
    }

private:
    struct Voice
    {
        size_t tone;
        size_t at; // the next sample
    };

    std::mutex mutex_;
    std::vector<std::vector<float>> tones_;
    std::vector<Voice> voices_;
};

struct Stream
{
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    HANDLE event = nullptr;
    UINT32 rate = 0;
    UINT32 bufferFrames = 0;
    UINT32 periodFrames = 0;
};

bool open(Stream &stream)
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    WAVEFORMATEX *mix = nullptr;
    if (FAILED(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                IID_PPV_ARGS(&enumerator))) ||
        FAILED(enumerator->GetDefaultAudioEndpoint(eRender, eConsole, &device)) ||
        FAILED(device->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &stream.client)) ||
        FAILED(stream.client->GetMixFormat(&mix)))
        return false;
    stream.rate = mix->nSamplesPerSec;
    CoTaskMemFree(mix);
    WAVEFORMATEXTENSIBLE format = {};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = stream.rate;
    format.Format.wBitsPerSample = 32;
    format.Format.nBlockAlign = 2 * sizeof(float);
    format.Format.nAvgBytesPerSec = stream.rate * format.Format.nBlockAlign;
    format.Format.cbSize = sizeof(format) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = 32;
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    stream.event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    REFERENCE_TIME period = 0;
    if (!stream.event ||
        FAILED(stream.client->Initialize(AUDCLNT_SHAREMODE_SHARED,
                                         AUDCLNT_STREAMFLAGS_EVENTCALLBACK |
                                             AUDCLNT_STREAMFLAGS_AUTOCONVERTPCM,
                                         kBufferDuration, 0, &format.Format, nullptr)) ||
        FAILED(stream.client->SetEventHandle(stream.event)) ||
        FAILED(stream.client->GetBufferSize(&stream.bufferFrames)) ||
        FAILED(stream.client->GetDevicePeriod(&period, nullptr)) ||
        FAILED(stream.client->GetService(IID_PPV_ARGS(&stream.render))))
        return false;
    stream.periodFrames = static_cast<UINT32>(period * stream.rate / 10000000);
    // The whole buffer in silence before the start, as the documented
    // rendering example does. Wine's driver, when a stream runs dry at its
    // start, pads the server's stream with silence that stays queued for
    // good: 45 ms more from play to sound here.
    BYTE *data = nullptr;
    return SUCCEEDED(stream.render->GetBuffer(stream.bufferFrames, &data)) &&
           SUCCEEDED(
               stream.render->ReleaseBuffer(stream.bufferFrames, AUDCLNT_BUFFERFLAGS_SILENT)) &&
           SUCCEEDED(stream.client->Start());
}

// The audio thread: opens the stream, says how it went through `opened`
// (its info line, empty on failure), then serves it for as long as the
// process runs.
void run(Mixer *mixer, std::promise<std::string> *opened)
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD task = 0;
    AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
    Stream stream;
    if (!open(stream)) {
        opened->set_value({});
        return;
    }
    opened->set_value(std::to_string(stream.rate) + '\t' + std::to_string(stream.bufferFrames) +
                      '\t' + std::to_string(stream.periodFrames));
    for (;;) {
        WaitForSingleObject(stream.event, INFINITE);
        UINT32 padding = 0;
        if (FAILED(stream.client->GetCurrentPadding(&padding)) || padding >= stream.bufferFrames)
            continue;
        const UINT32 frames = stream.bufferFrames - padding;
        BYTE *data = nullptr;
        if (FAILED(stream.render->GetBuffer(frames, &data)))
            continue;
        const bool sounds = mixer->mix(reinterpret_cast<float *>(data), frames);
        stream.render->ReleaseBuffer(frames, sounds ? 0 : AUDCLNT_BUFFERFLAGS_SILENT);
    }
}

std::vector<float> tone(double frequency, double seconds, double level, unsigned rate)
{
    const size_t frames = static_cast<size_t>(seconds * rate);
    std::vector<float> samples(2 * frames);
    const double step = 2 * 3.14159265358979323846 * frequency / rate;
    for (size_t i = 0; i < frames; ++i)
        samples[2 * i] = samples[2 * i + 1] = static_cast<float>(level * std::sin(step * i));
    return samples;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    // Never freed: the audio thread uses them until the process ends.
    auto *mixer = new Mixer;
    auto *opened = new std::promise<std::string>;
    std::thread(run, mixer, opened).detach();
    const std::string info = opened->get_future().get();
    if (info.empty())
        return 1;
    const unsigned rate = static_cast<unsigned>(std::stoul(info));
    return lineremote::serve(argv[1], [&](const lineremote::Call &call) -> std::string {
        const auto number = [&call](size_t i) {
            return i < call.size() ? std::atof(call[i].c_str()) : 0.0;
        };
        if (call[0] == "info")
            return info;
        if (call[0] == "tone")
            return std::to_string(mixer->addTone(tone(number(1), number(2), number(3), rate)));
        if (call[0] == "play") {
            const long long at = lineremote::clockNs();
            return mixer->play(static_cast<size_t>(number(1))) ? std::to_string(at) : "0";
        }
        if (call[0] == "stop") {
            mixer->stop();
            return "1";
        }
        return "unknown";
    });
}
