#include "wasapibackend.h"

#include <avrt.h>
#include <objbase.h>

#include <algorithm>
#include <iterator>

namespace tambrel::audio {
namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 3s;
// How soon a stream that failed or was lost is opened again.
constexpr auto kReopenAfter = 200ms;
// When a new stream, counted from its opening, is started over, each time
// at the first moment nothing plays on it. A stream started while the system
// is busy (the program's own start, the sound server waking its sink) may
// run dry at once, and Wine's driver then keeps silence queued ahead of
// every later sound, about 25 ms more from play to sound; started over with
// its sink running, it settles on a short queue. Early for the first sound,
// and again once a busy start is over.
constexpr std::chrono::milliseconds kSettleAt[] = {250ms, 2s};
// A stream not filled for this many device periods may have run dry (the
// system was busy), with the same silence queued as a result: it is started
// over too, at the first moment nothing plays on it from kStartOverPeriods
// on. Not at once: Wine's driver pads a dry stream at its next period, and
// a start over before that ends up padded too.
constexpr double kLateAfterPeriods = 1.5;
constexpr int kStartOverPeriods = 2;
// How often the silent clock runs while a device has no stream.
constexpr auto kSilentTick = 10ms;
// How often the endpoints are looked at, for a service that sends no word
// of a change.
constexpr auto kCheckEvery = 1s;
constexpr size_t kScratchFrames = 1024;
constexpr const char *kDefaultName = "默认输出设备";

} // namespace

bool WasapiBackend::connect(unsigned rate, RenderFunction render, ReturnFunction, void *context)
{
    if (wake_)
        return false;
    rate_ = rate;
    render_ = render;
    engine_ = context;
    scratch_.reset(new float[2 * kScratchFrames]);
    wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!wake_)
        return false;
    std::unique_lock<std::mutex> lock(mutex_);
    std::thread(&WasapiBackend::run, this).detach();
    done_.wait_for(lock, kConnectTimeout, [this] { return listed_; });
    listed_ = true; // a listing that answers after the wait does not fill the list
    outputs_.resize(std::max<size_t>(1, devices_.size()));
    return connected_;
}

bool WasapiBackend::startOutput(int device, bool wait)
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (!wake_ || device < 0 || device >= static_cast<int>(outputs_.size()))
        return false;
    std::unique_ptr<Output> &output = outputs_[device];
    if (!output) {
        output = std::make_unique<Output>(device);
        output->silentStart = Clock::now();
    }
    output->tried = false;
    SetEvent(wake_);
    if (wait && connected_)
        done_.wait_for(lock, kConnectTimeout, [&output] { return output->tried; });
    return output->stream != nullptr;
}

void WasapiBackend::feed(int, int)
{
    // The audio thread fills every stream whenever it wakes.
    if (wake_)
        SetEvent(wake_);
}

void WasapiBackend::flush(int device, int lane)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (!wake_ || lane != 0 || device < 0 || device >= static_cast<int>(outputs_.size()) ||
        !outputs_[device])
        return;
    outputs_[device]->flushAsked = true;
    SetEvent(wake_);
}

void WasapiBackend::run()
{
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD task = 0;
    AvSetMmThreadCharacteristicsW(L"Pro Audio", &task);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!listed_ && endpoints_.open(wake_)) {
            connected_ = true;
            devices_.push_back({kDefaultName, "default"});
            const std::vector<OutputDevice> endpoints = endpoints_.list();
            devices_.insert(devices_.end(), endpoints.begin(), endpoints.end());
        }
        listed_ = true;
        checkedAt_ = Clock::now();
    }
    done_.notify_all();
    std::vector<HANDLE> handles;
    for (;;) {
        DWORD timeout = INFINITE;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            handles.assign(1, wake_);
            for (const auto &output : outputs_) {
                if (!output)
                    continue;
                if (output->stream)
                    handles.push_back(output->stream->event());
                else
                    timeout = static_cast<DWORD>(kSilentTick.count());
                timeout = std::min<DWORD>(timeout, static_cast<DWORD>(kCheckEvery / 1ms));
            }
        }
        WaitForMultipleObjects(static_cast<DWORD>(std::min<size_t>(handles.size(), 64)),
                               handles.data(), FALSE, timeout);
        const Clock::time_point now = Clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (endpoints_.takeChanged() || now - checkedAt_ >= kCheckEvery)
                reroute(now);
            for (const auto &output : outputs_) {
                if (!output)
                    continue;
                if (!output->stream && (!output->tried || now - output->triedAt >= kReopenAfter))
                    open(*output, now);
                if (output->stream)
                    serve(*output, now);
                else
                    renderSilently(*output, now);
            }
        }
        done_.notify_all();
    }
}

void WasapiBackend::open(Output &output, Clock::time_point now)
{
    output.tried = true;
    output.triedAt = now;
    if (!endpoints_.isOpen() && !endpoints_.open(wake_))
        return;
    // An endpoint the system still lists may refuse streams once it is gone
    // (Wine keeps listing a removed sink): then the default plays.
    const std::string own = routeFor(devices_, endpoints_.present(), output.device);
    for (const std::string &id : {own, endpoints_.defaultId()}) {
        if (id.empty())
            continue;
        auto stream = std::make_unique<EndpointStream>();
        if (stream->open(endpoints_.device(id).Get(), rate_)) {
            output.takeStream(std::move(stream), id, now);
            return;
        }
    }
    // A service that came back needs a new enumerator.
    endpoints_.close();
}

void WasapiBackend::close(Output &output, Clock::time_point now)
{
    output.stream.reset();
    output.endpoint.clear();
    output.silentStart = now;
    output.silentFrames = 0;
    output.triedAt = now;
}

// Sends each stream to the endpoint its device is due on: its own while the
// system has it, else the default. The new stream is made before the old one
// goes, so that a refusal leaves the sounds where they play.
void WasapiBackend::reroute(Clock::time_point now)
{
    checkedAt_ = now;
    const std::vector<std::string> present = endpoints_.present();
    const std::string fallback = endpoints_.defaultId();
    for (const auto &output : outputs_) {
        if (!output || !output->stream)
            continue;
        const std::string own = routeFor(devices_, present, output->device);
        const std::string &wanted = own.empty() ? fallback : own;
        if (wanted.empty() || wanted == output->endpoint)
            continue;
        auto stream = std::make_unique<EndpointStream>();
        if (stream->open(endpoints_.device(wanted).Get(), rate_))
            output->takeStream(std::move(stream), wanted, now);
    }
}

void WasapiBackend::serve(Output &output, Clock::time_point now)
{
    EndpointStream::Result result = EndpointStream::Result::Ok;
    const auto period = output.stream->period();
    if (now - output.servedAt > period * kLateAfterPeriods) {
        output.cameLate = true;
        output.lateAt = now;
    }
    output.servedAt = now;
    const bool settle =
        output.settled < std::size(kSettleAt) && now - output.openedAt >= kSettleAt[output.settled];
    const bool overdue = output.cameLate && now - output.lateAt >= period * kStartOverPeriods;
    if (output.flushAsked || settle || overdue) {
        output.flushAsked = false;
        if (render_(engine_, output.device, 0, nullptr, 0) == kNothingPlays) {
            result = output.stream->drop();
            if (overdue)
                output.cameLate = false;
            // This start over stands for every time already past.
            while (output.settled < std::size(kSettleAt) &&
                   now - output.openedAt >= kSettleAt[output.settled])
                ++output.settled;
        }
    }
    const size_t room = result == EndpointStream::Result::Ok ? output.stream->room(&result) : 0;
    if (room > 0)
        result = output.stream->write(room, [this, &output](float *out, size_t frames) {
            const size_t got = render_(engine_, output.device, 0, out, frames);
            return got == kNothingPlays ? -1LL : static_cast<long long>(got);
        });
    if (result == EndpointStream::Result::Lost)
        close(output, Clock::now());
}

void WasapiBackend::renderSilently(Output &output, Clock::time_point now)
{
    const uint64_t due = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(now - output.silentStart).count() *
        rate_ / 1000000);
    while (output.silentFrames < due) {
        const size_t frames =
            static_cast<size_t>(std::min<uint64_t>(due - output.silentFrames, kScratchFrames));
        render_(engine_, output.device, 0, scratch_.get(), frames);
        output.silentFrames += frames;
    }
}

Backend *createBackend()
{
    return new WasapiBackend;
}

} // namespace tambrel::audio
