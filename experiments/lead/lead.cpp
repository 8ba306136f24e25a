// What queueing far ahead at the sound server saves, and what it costs a sound
// started beside others. One stream plays a ramp (left channel) with `lead`
// of it queued at the server. For the cost, it plays 5 s alone; the player's
// and the server's CPU are scaled to 10 s. For the reach, 12 clicks (50 ms
// bursts, right channel, each at its own level) are written over the queue
// with PA_SEEK_ABSOLUTE, `margin` after the play position the server reports,
// the way an output that renders ahead would start a sound; the sink's monitor
// is recorded with 400 ms fragments, which leave the sink the player's pace.
// A click heard shorter than 50 ms lost its start: the server would not take
// samples that close to what is heard. Breaks in the ramp would mean the
// rewrite itself skipped or repeated samples; a silence inside the ramp (an
// underrun, or samples the recorder lost) is reported instead of the clicks.
// Last, the cost of one such stream per sound, for 1, 8 and 80 sounds.
// Usage: experiment_lead [pulseaudio|pipewire]; both when none is named.
#include "audioserver.h"
#include "benchutil.h"
#include "paconnection.h"

#include <QCoreApplication>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using benchsupport::Connection;
using benchsupport::sinkRate;

constexpr int kClicks = 12;
constexpr double kClickSeconds = 0.05;
constexpr int kRampPeriod = 1000; // frames
constexpr float kRampTop = 0.5f;
constexpr int kStreamPerSoundLeadMs = 400;

float clickLevel(int click)
{
    return 0.2f + 0.02f * static_cast<float>(click);
}

// Ramps written ahead as the server asks, one per stream, all on one
// connection; the clicks go over the first.
class Player
{
public:
    Player(unsigned rate, int leadMs, int streams = 1)
        : rate_(rate), connection_("experiment_lead player")
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 2};
        // The split the board's output had then: a quarter of the target per request.
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(leadMs * PA_USEC_PER_MSEC, &spec));
        attr.minreq = attr.tlength / 4;
        attr.prebuf = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        // Only the first, which the clicks go over, needs the play position.
        const auto firstFlags = static_cast<pa_stream_flags_t>(
            PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
        Connection::Lock lock(connection_.loop());
        for (int i = 0; i < streams; ++i) {
            auto ramp = std::make_unique<Ramp>();
            ramp->player = this;
            ramp->stream = pa_stream_new(connection_.context(), "ramp", &spec, nullptr);
            pa_stream_set_state_callback(ramp->stream, &Connection::signalStream,
                                         connection_.loop());
            pa_stream_set_write_callback(ramp->stream, &Player::writeRequested, ramp.get());
            pa_stream_connect_playback(ramp->stream, "devA", &attr,
                                       i == 0 ? firstFlags : PA_STREAM_ADJUST_LATENCY, nullptr,
                                       nullptr);
            ramps_.push_back(std::move(ramp));
        }
        ready_ = true;
        for (const auto &ramp : ramps_)
            ready_ = connection_.waitReady(ramp->stream) && ready_;
        if (ready_)
            queuedMs_ = pa_stream_get_buffer_attr(ramps_[0]->stream)->tlength / 8 * 1000.0 / rate;
    }
    ~Player()
    {
        Connection::Lock lock(connection_.loop());
        for (const auto &ramp : ramps_) {
            pa_stream_set_write_callback(ramp->stream, nullptr, nullptr);
            pa_stream_disconnect(ramp->stream);
            pa_stream_unref(ramp->stream);
        }
    }

    bool ready() const { return ready_; }
    double queuedMs() const { return queuedMs_; }
    long wakes()
    {
        Connection::Lock lock(connection_.loop());
        return wakes_;
    }

    // Starts the next click `marginMs` after the play position and rewrites
    // everything queued from there on.
    void click(double marginMs)
    {
        Connection::Lock lock(connection_.loop());
        Ramp &ramp = *ramps_[0];
        pa_usec_t heard = 0;
        if (pa_stream_get_time(ramp.stream, &heard) < 0)
            heard = 0;
        uint64_t from =
            heard * rate_ / PA_USEC_PER_SEC + static_cast<uint64_t>(marginMs * rate_ / 1000);
        from = std::min(std::max(from, lastClick_), ramp.written);
        lastClick_ = from;
        clicks_.push_back(from);
        const size_t frames = static_cast<size_t>(ramp.written - from);
        if (frames == 0)
            return;
        render(from, frames, true);
        pa_stream_write(ramp.stream, buffer_.data(), frames * kFrameBytes, nullptr,
                        static_cast<int64_t>(from * kFrameBytes), PA_SEEK_ABSOLUTE);
    }

private:
    static constexpr size_t kFrameBytes = 2 * sizeof(float);

    struct Ramp
    {
        Player *player = nullptr;
        pa_stream *stream = nullptr;
        uint64_t written = 0; // frames handed to the server at the stream's end
    };

    static void writeRequested(pa_stream *stream, size_t bytes, void *data)
    {
        auto *ramp = static_cast<Ramp *>(data);
        Player *player = ramp->player;
        ++player->wakes_;
        const size_t frames = bytes / kFrameBytes;
        if (frames == 0)
            return;
        player->render(ramp->written, frames, ramp == player->ramps_[0].get());
        pa_stream_write(stream, player->buffer_.data(), frames * kFrameBytes, nullptr, 0,
                        PA_SEEK_RELATIVE);
        ramp->written += frames;
    }

    void render(uint64_t from, size_t frames, bool withClicks)
    {
        const uint64_t clickFrames = static_cast<uint64_t>(kClickSeconds * rate_);
        buffer_.resize(2 * frames);
        for (size_t i = 0; i < frames; ++i) {
            const uint64_t at = from + i;
            buffer_[2 * i] = float(at % kRampPeriod) / kRampPeriod * kRampTop;
            float right = 0;
            for (size_t k = 0; withClicks && k < clicks_.size(); ++k)
                if (at >= clicks_[k] && at < clicks_[k] + clickFrames)
                    right = clickLevel(static_cast<int>(k));
            buffer_[2 * i + 1] = right;
        }
    }

    const unsigned rate_;
    Connection connection_;
    bool ready_ = false;
    double queuedMs_ = 0;
    // Guarded by the player's loop lock.
    std::vector<std::unique_ptr<Ramp>> ramps_;
    uint64_t lastClick_ = 0;
    std::vector<uint64_t> clicks_;
    std::vector<float> buffer_;
    long wakes_ = 0;
};

// Records devA's monitor in stereo float at `rate`.
class Recorder
{
public:
    explicit Recorder(unsigned rate) : connection_("experiment_lead recorder")
    {
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate, 2};
        Connection::Lock lock(connection_.loop());
        stream_ = pa_stream_new(connection_.context(), "monitor", &spec, nullptr);
        pa_stream_set_state_callback(stream_, &Connection::signalStream, connection_.loop());
        pa_stream_set_read_callback(stream_, &Recorder::readable, this);
        pa_buffer_attr attr{};
        attr.maxlength = static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(400 * PA_USEC_PER_MSEC, &spec));
        pa_stream_connect_record(stream_, "devA.monitor", &attr, PA_STREAM_ADJUST_LATENCY);
        ready_ = connection_.waitReady(stream_);
    }
    ~Recorder()
    {
        Connection::Lock lock(connection_.loop());
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }

    bool ready() const { return ready_; }
    std::vector<float> frames()
    {
        Connection::Lock lock(connection_.loop());
        return frames_;
    }

private:
    static void readable(pa_stream *stream, size_t, void *self)
    {
        auto *recorder = static_cast<Recorder *>(self);
        const void *data = nullptr;
        size_t bytes = 0;
        while (pa_stream_readable_size(stream) > 0 && pa_stream_peek(stream, &data, &bytes) == 0) {
            const size_t count = bytes / sizeof(float);
            if (data) {
                const auto *samples = static_cast<const float *>(data);
                recorder->frames_.insert(recorder->frames_.end(), samples, samples + count);
            } else {
                recorder->frames_.insert(recorder->frames_.end(), count, 0.0f);
            }
            pa_stream_drop(stream);
        }
    }

    Connection connection_;
    pa_stream *stream_ = nullptr;
    bool ready_ = false;
    std::vector<float> frames_; // interleaved; guarded by the recorder's loop lock
};

struct Reach
{
    int whole = 0;
    int lost = 0; // not heard at all
    double worstCutMs = 0;
    int rampBreaks = 0;
    double holesMs = 0; // silence inside the ramp: an underrun, or samples the recorder lost
};

Reach measureReach(const std::vector<float> &frames, unsigned rate)
{
    Reach reach;
    const size_t count = frames.size() / 2;
    const int clickFrames = static_cast<int>(kClickSeconds * rate);
    for (int k = 0; k < kClicks; ++k) {
        int heard = 0;
        for (size_t i = 0; i < count; ++i)
            heard += std::fabs(frames[2 * i + 1] - clickLevel(k)) < 0.004f ? 1 : 0;
        if (heard >= clickFrames - 2)
            ++reach.whole;
        if (heard == 0)
            ++reach.lost;
        reach.worstCutMs =
            std::max(reach.worstCutMs, 1000.0 * std::max(0, clickFrames - heard) / rate);
    }
    // Silence before and after the ramp is no break. The ramp is 0 at single
    // frames only, so a longer silence inside it is a hole: the clicks around
    // it are not read.
    const float step = kRampTop / kRampPeriod;
    size_t silent = 0;
    bool rampSeen = false;
    for (size_t i = 1; i < count; ++i) {
        const float a = frames[2 * (i - 1)], b = frames[2 * i];
        if (b == 0) {
            ++silent;
            continue;
        }
        if (rampSeen && silent > 1)
            reach.holesMs += 1000.0 * silent / rate;
        rampSeen = true;
        silent = 0;
        if (a == 0)
            continue;
        const float d = b - a;
        if (std::fabs(d - step) > step / 5 && std::fabs(d + kRampTop - step) > step / 5)
            ++reach.rampBreaks;
    }
    return reach;
}

struct Cost
{
    double program = 0; // CPU seconds per 10 s
    double server = 0;
    double wakesPerSecond = 0;
};

// The player's and the server's CPU over 5 s of playing, scaled to 10 s.
Cost measureCost(AudioServer &server, Player &player)
{
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double programBefore = benchsupport::processCpuSeconds(),
                 serverBefore = server.cpuSeconds();
    const long wakesBefore = player.wakes();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Cost cost;
    cost.program = 2 * (benchsupport::processCpuSeconds() - programBefore);
    cost.server = 2 * (server.cpuSeconds() - serverBefore);
    cost.wakesPerSecond = (player.wakes() - wakesBefore) / 5.0;
    return cost;
}

void measure(AudioServer &server)
{
    Connection probe("experiment_lead");
    const unsigned rate = probe.ready() ? sinkRate(probe, "devA") : 0;
    if (rate == 0) {
        std::printf("%s: devA not found\n", qPrintable(server.name()));
        return;
    }
    std::printf("%s, sink at %u Hz; CPU seconds per 10 s of sound; clicks heard whole of %d, "
                "lost, longest cut\n",
                qPrintable(server.name()), rate, kClicks);
    std::printf("%5s %7s %7s %8s %7s   %-22s %-22s %-22s %s\n", "lead", "queued", "wakes/s",
                "program", "server", "margin 3 ms", "margin 25 ms", "margin 50 ms", "ramp breaks");
    for (const int leadMs : {10, 40, 100, 200, 400}) {
        Cost cost;
        double queued = 0;
        {
            Player player(rate, leadMs);
            if (!player.ready()) {
                std::printf("%5d  the stream did not start\n", leadMs);
                continue;
            }
            queued = player.queuedMs();
            cost = measureCost(server, player);
        }
        std::printf("%3d ms %4.0f ms %7.0f %8.3f %7.3f  ", leadMs, queued, cost.wakesPerSecond,
                    cost.program, cost.server);
        int breaks = 0;
        for (const double marginMs : {3.0, 25.0, 50.0}) {
            Recorder recorder(rate);
            if (!recorder.ready()) {
                std::printf(" %-22s", "no recorder");
                continue;
            }
            Reach reach;
            {
                Player player(rate, leadMs);
                // The play position is reported once timing updates have run a while.
                std::this_thread::sleep_for(std::chrono::seconds(2));
                std::mt19937 random(12);
                for (int k = 0; k < kClicks; ++k) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300 + random() % 200));
                    player.click(marginMs);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(leadMs + 200));
            }
            // The monitor hands over its last fragment late.
            std::this_thread::sleep_for(std::chrono::milliseconds(900));
            reach = measureReach(recorder.frames(), rate);
            breaks += reach.rampBreaks;
            char cell[64];
            if (reach.holesMs > 0)
                std::snprintf(cell, sizeof cell, "ramp silent %.0f ms", reach.holesMs);
            else
                std::snprintf(cell, sizeof cell, "%2d, %2d lost, %5.1f ms", reach.whole, reach.lost,
                              reach.worstCutMs);
            std::printf(" %-22s", cell);
        }
        std::printf(" %d\n", breaks);
        std::fflush(stdout);
    }
    // The other way to queue far ahead: a stream per sound, which the server
    // mixes and starts at once when uncorked, as QSoundEffect does.
    std::printf("one stream per sound, %d ms queued each:\n", kStreamPerSoundLeadMs);
    for (const int sounds : {1, 8, 80}) {
        Player player(rate, kStreamPerSoundLeadMs, sounds);
        if (!player.ready()) {
            std::printf("%5d  the streams did not start\n", sounds);
            continue;
        }
        const Cost cost = measureCost(server, player);
        std::printf("%5d streams %7.0f %8.3f %7.3f\n", sounds, cost.wakesPerSecond, cost.program,
                    cost.server);
        std::fflush(stdout);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    return AudioServer::measureEach(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString(),
                                    &measure);
}
