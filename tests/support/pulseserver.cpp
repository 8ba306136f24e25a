#include "pulseserver.h"

#include <QDeadlineTimer>
#include <QFile>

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
    return {QStringLiteral("pulseaudio"), QStringLiteral("pactl"), QStringLiteral("parec")};
}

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
    file.close();
    server_.setProgram(QStringLiteral("pulseaudio"));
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

bool MonitorRecorder::start()
{
    process_.setStandardErrorFile(QProcess::nullDevice());
    process_.start(QStringLiteral("parec"),
                   {QStringLiteral("-d"), sink_ + QStringLiteral(".monitor"),
                    QStringLiteral("--rate=%1").arg(rate), QStringLiteral("--channels=1"),
                    QStringLiteral("--format=s16le"), QStringLiteral("--latency-msec=10"),
                    QStringLiteral("--raw")});
    if (!process_.waitForStarted(5000))
        return false;
    QDeadlineTimer deadline(5000);
    while (data_.size() < 2 * rate / 20) {
        if (deadline.hasExpired() || process_.state() == QProcess::NotRunning)
            return false;
        process_.waitForReadyRead(100);
        drain();
    }
    return true;
}

void MonitorRecorder::drain()
{
    data_.append(process_.readAllStandardOutput());
}

int MonitorRecorder::count()
{
    drain();
    return data_.size() / 2;
}

QVector<float> MonitorRecorder::samples()
{
    drain();
    QVector<float> out(data_.size() / 2);
    const auto *raw = reinterpret_cast<const unsigned char *>(data_.constData());
    for (int i = 0; i < out.size(); ++i) {
        const auto value = static_cast<qint16>(raw[2 * i] | (raw[2 * i + 1] << 8));
        out[i] = value / 32768.0f;
    }
    return out;
}
