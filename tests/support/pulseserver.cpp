/*
 * Runs a private PulseAudio daemon from a generated script, and records what sinks play through
 * their monitors. PulseServer writes the script, starts the daemon and checks that it answers.
 * Both recorders collect raw bytes from a parec child whenever they are asked for data, so
 * positions given by count() stay valid as the recording grows. MonitorRecorder keeps plain mono
 * samples, while RampedMonitor also plays a known ramp and later looks for the places where it
 * breaks.
 */
#include "pulseserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QRegularExpression>

#include <cmath>
#include <cstring>

PulseServer::PulseServer() = default;

PulseServer::~PulseServer()
{
    if (server_.state() != QProcess::NotRunning) {
        server_.terminate();
        if (!server_.waitForFinished(3000)) {
            server_.kill();
            server_.waitForFinished(3000);
        }
    }
}

QString PulseServer::socketPath() const
{
    return folder() + QStringLiteral("/native");
}

QStringList PulseServer::programs() const
{
    return {QStringLiteral("pulseaudio"), QStringLiteral("pactl"), QStringLiteral("parec"),
            QStringLiteral("pacat")};
}

// The server is a single process, so the part asked for makes no difference. Waiting for the end
// lets serving() report false and launch() start a new one straight away.
void PulseServer::kill(Part)
{
    if (server_.state() == QProcess::NotRunning)
        return;
    server_.kill();
    server_.waitForFinished(5000);
}

QList<qint64> PulseServer::processIds() const
{
    if (server_.state() == QProcess::NotRunning)
        return {};
    return {server_.processId()};
}

// Does nothing while the daemon runs; otherwise it rewrites the script and starts the daemon, so a
// restart gets the same sinks and socket path as the first start.
bool PulseServer::launch()
{
    if (server_.state() != QProcess::NotRunning)
        return true;
    // The socket comes last, so that a client that gets in finds both sinks
    // and the default set: a restarted server is ready once it accepts.
    const QString script = folder() + QStringLiteral("/server.pa");
    QFile file(script);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(
            QStringLiteral("load-module module-null-sink sink_name=devA "
                           "sink_properties=device.description=DeviceA\n"
                           "load-module module-null-sink sink_name=devB "
                           "sink_properties=device.description=DeviceB\n"
                           "set-default-sink devA\n"
                           "load-module module-native-protocol-unix socket=%1 auth-anonymous=1\n")
                .arg(socketPath())
                .toUtf8()) < 0) {
        error_ = QStringLiteral("could not write ") + script;
        return false;
    }
    // Closing flushes the script to disk before the daemon reads it.
    file.close();
    server_.setProgram(QStringLiteral("pulseaudio"));
    // -n leaves out the system's default script, so only the modules listed above are loaded. The
    // daemon stays in the foreground as a child that can be waited for, does not exit when idle,
    // and uses no PID file, so another server of the same user does not get in its way.
    server_.setArguments({QStringLiteral("-n"), QStringLiteral("-F"), script,
                          QStringLiteral("--daemonize=no"), QStringLiteral("--exit-idle-time=-1"),
                          QStringLiteral("--use-pid-file=no"), QStringLiteral("--disallow-exit")});
    // What modules such as module-stream-restore keep stays in the folder too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_STATE_PATH"), folder());
    server_.setProcessEnvironment(environment);
    server_.setStandardOutputFile(QProcess::nullDevice());
    server_.setStandardErrorFile(QProcess::nullDevice());
    server_.start();
    if (!server_.waitForStarted(5000)) {
        error_ = QStringLiteral("pulseaudio could not be run: ") + server_.errorString();
        return false;
    }
    return true;
}

// launch() only knows that the process started; a successful pactl call shows that the socket
// accepts and the server answers.
bool PulseServer::finishStart()
{
    if (!pactl({QStringLiteral("info")})) {
        error_ = QStringLiteral("pulseaudio did not answer on ") + address();
        return false;
    }
    return true;
}

MonitorRecorder::MonitorRecorder(const QString &sink) : sink_(sink) {}

MonitorRecorder::~MonitorRecorder()
{
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(3000);
    }
}

namespace {

// PulseAudio starts a stream at once by rewinding the sink over what it had
// mixed ahead, but cannot take back what the monitor had already handed to a
// recorder: the recording then misses the start of the sound, up to the
// recorder's fragment. A short fragment keeps that under 2 ms. PipeWire never
// rewinds, and a short fragment would only speed up its whole graph.
int recorderFragmentMs()
{
    QProcess info;
    // No server is named here, so pactl asks the one that the test's own environment leads to. If
    // it gives no answer within five seconds, the short fragment is used.
    info.start(QStringLiteral("pactl"), {QStringLiteral("info")});
    const bool pipewire =
        info.waitForFinished(5000) && info.readAllStandardOutput().contains("PipeWire");
    return pipewire ? 10 : 2;
}

} // namespace

bool MonitorRecorder::start()
{
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(QStringLiteral("parec"),
                   {QStringLiteral("-d"), sink_ + QStringLiteral(".monitor"),
                    QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=1"),
                    QStringLiteral("--format=s16le"),
                    QStringLiteral("--latency-msec=%1").arg(recorderFragmentMs()),
                    QStringLiteral("--raw")});
    if (!process_.waitForStarted(5000))
        return false;
    QDeadlineTimer deadline(5000);
    // Two bytes a sample at 16000 a second, over 20, makes 1600 bytes: the wait is for 800
    // samples, or 50 ms, which shows that the stream is really flowing.
    while (data_.size() < 2 * rate / 20) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
            return false;
        process_.waitForReadyRead(100);
        drain();
    }
    return true;
}

// Moves what parec has written so far into data_ without waiting. A sample may be split between
// two reads, which is why the bytes are joined first and decoded later.
void MonitorRecorder::drain()
{
    data_.append(process_.readAllStandardOutput());
}

int MonitorRecorder::count()
{
    drain();
    return data_.size() / 2;
}

// Decodes the whole recording on each call, so an index means the same sample every time. An odd
// byte at the end is left until its other half arrives.
QVector<float> MonitorRecorder::samples()
{
    drain();
    QVector<float> out(data_.size() / 2);
    const auto *raw = reinterpret_cast<const unsigned char *>(data_.constData());
    for (int i = 0; i < out.size(); ++i) {
        // Puts the little-endian bytes together by hand, which works on any host. Bytes 00 40 give
        // 16384 and so 0.5; 00 80 give -32768 and so -1.
        const auto value = static_cast<qint16>(raw[2 * i] | (raw[2 * i + 1] << 8));
        out[i] = value / 32768.0f;
    }
    return out;
}

namespace {

void endProcess(QProcess &process)
{
    if (process.state() != QProcess::NotRunning) {
        process.kill();
        process.waitForFinished(3000);
    }
}

} // namespace

RampedMonitor::RampedMonitor(AudioServer &server, const QString &sink, const QString &folder)
    : server_(server), sink_(sink), folder_(folder)
{}

RampedMonitor::~RampedMonitor()
{
    endProcess(recorder_);
    endProcess(ramp_);
}

// Finds the sink's rate, writes the ramp at that rate, then plays and records it. The order
// matters: ramp length and stream format both depend on the rate, and the file must be complete
// before pacat opens it.
bool RampedMonitor::start()
{
    const QRegularExpression rateField(QStringLiteral("(\\d+)Hz"));
    for (const QString &row : server_
                                  .pactlOutput({QStringLiteral("list"), QStringLiteral("short"),
                                                QStringLiteral("sinks")})
                                  .split(QLatin1Char('\n'))) {
        const QStringList fields = row.split(QLatin1Char('\t'));
        // The second field is the sink's name and the fourth its sample format, such as "float32le
        // 2ch 48000Hz", which gives 48000. A sink that is not listed leaves the rate at 0 on a
        // first start, and start() fails.
        if (fields.size() > 3 && fields[1] == sink_)
            rate_ = rateField.match(fields[3]).captured(1).toInt();
    }
    if (rate_ <= 0)
        return false;
    // Ten seconds outlast the few rounds a test records this way.
    const QString path = folder_ + QStringLiteral("/ramp.raw");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Ten seconds of stereo, zeroed at first. Only the even entries, the left channel, are filled
    // below, so the right one stays silent.
    QVector<float> frames(2 * 10 * rate_);
    // The ramp climbs from 0 towards rampTop and drops back every 1000 frames: frame 500 holds
    // 0.125 and frame 1000 holds 0 again.
    for (int i = 0; i < frames.size() / 2; ++i)
        frames[2 * i] = float(i % rampPeriod) / rampPeriod * rampTop;
    if (file.write(reinterpret_cast<const char *>(frames.constData()),
                   qint64(frames.size()) * qint64(sizeof(float))) < 0)
        return false;
    file.close();

    const QStringList format = {QStringLiteral("--rate=%1").arg(rate_),
                                QStringLiteral("--channels=2"),
                                QStringLiteral("--format=float32le"), QStringLiteral("--raw")};
    ramp_.setStandardErrorFile(QProcess::nullDevice());
    ramp_.start(QStringLiteral("pacat"),
                QStringList{QStringLiteral("-d"), sink_, QStringLiteral("--latency-msec=400")} +
                    format + QStringList{path});
    recorder_.setStandardErrorFile(QProcess::nullDevice());
    recorder_.start(QStringLiteral("parec"),
                    QStringList{QStringLiteral("-d"), sink_ + QStringLiteral(".monitor"),
                                QStringLiteral("--latency-msec=10")} +
                        format);
    if (!ramp_.waitForStarted(5000) || !recorder_.waitForStarted(5000))
        return false;
    QDeadlineTimer deadline(5000);
    for (;;) {
        const int frames = count();
        // Wants over 50 ms of recording, then a last frame whose channels differ. Other clients
        // are taken to play the same on both sides, so a difference means the ramp is sounding. At
        // the ramp's zero frame they are equal, and the next round decides.
        if (frames > rate_ / 20 && sample(frames - 1, 0) != sample(frames - 1, 1))
            return true;
        if (deadline.hasExpired() || recorder_.state() == QProcess::NotRunning)
            return false;
        recorder_.waitForReadyRead(100);
    }
}

void RampedMonitor::drain()
{
    data_.append(recorder_.readAllStandardOutput());
}

int RampedMonitor::count()
{
    drain();
    return data_.size() / int(2 * sizeof(float));
}

// The caller keeps the frame within count(). Copying the bytes avoids reading a float through a
// pointer into a byte array, which may be unaligned.
float RampedMonitor::sample(int frame, int channel) const
{
    float value;
    std::memcpy(&value, data_.constData() + (2 * frame + channel) * int(sizeof(float)),
                sizeof value);
    return value;
}

// Takes the right channel, which the ramp leaves alone. A negative start counts as 0, and one past
// the end gives an empty list.
QVector<float> RampedMonitor::played(int from)
{
    const int frames = count();
    QVector<float> out;
    for (int i = std::max(from, 0); i < frames; ++i)
        out.append(sample(i, 1));
    return out;
}

// Walks through the frames, comparing the ramp's phase with the one that should follow the frame
// before. Where they differ it measures the silence, then how far the ramp has moved on. Gaps are
// known only modulo the period, so a loss of exactly 1000 frames does not show.
QVector<RampedMonitor::RampBreak> RampedMonitor::rampBreaks(int from)
{
    const int frames = count();
    const double step = double(rampTop) / rampPeriod;
    // Where in its period the ramp is at `frame`; -1 off the grid.
    const auto phase = [this, step](int frame) -> long {
        // Subtracting the right channel removes the other clients' sound, and dividing by the step
        // of 0.00025 gives the phase: a difference of 0.125 is phase 500.
        const double place = (double(sample(frame, 0)) - sample(frame, 1)) / step;
        const long at = std::lround(place);
        // Up to 0.3 of a step is accepted as rounding noise; more means the value is not a point
        // of the ramp. The remainder turns a value rounded up to 1000 into 0.
        return std::abs(place - double(at)) > 0.3 ? -1 : at % rampPeriod;
    };
    QVector<RampBreak> breaks;
    long previous = -1;
    for (int i = std::max(from, 0); i < frames; ++i) {
        const long at = phase(i);
        const long expected = (previous + 1) % rampPeriod;
        // With no known phase before it, as at the first frame or after one off the grid, a frame
        // is simply taken as the new starting point.
        if (previous < 0 || at == expected) {
            previous = at;
            continue;
        }
        // No ramp reads as phase 0, which it holds for one frame only.
        RampBreak gap{i, 0, 0};
        while (i < frames && phase(i) == 0) {
            ++gap.silent;
            ++i;
        }
        // The recording ends within the silence, so where the ramp goes on is unknown and no break
        // is reported.
        if (i == frames)
            break;
        previous = phase(i);
        // If 500 was expected and the ramp goes on at 740, 240 frames were skipped; if it goes on
        // at 500 after 48 silent frames, none were. Adding the period handles the wrap: 10 where
        // 990 was expected gives 20. A frame off the grid gives -1.
        gap.skipped = previous < 0 ? -1 : int((previous - expected + rampPeriod) % rampPeriod);
        breaks.append(gap);
    }
    return breaks;
}
