#include "pulseserver.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QThread>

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

QString PulseServer::address() const
{
    return QStringLiteral("unix:") + dir_.path() + QStringLiteral("/native");
}

bool PulseServer::start()
{
    if (!dir_.isValid()) {
        error_ = QStringLiteral("no temporary folder for the server");
        return false;
    }
    qputenv("PULSE_RUNTIME_PATH", dir_.path().toLocal8Bit());
    qputenv("PULSE_SERVER", address().toLocal8Bit());
    server_.setProgram(QStringLiteral("pulseaudio"));
    server_.setArguments({
        QStringLiteral("-n"),
        QStringLiteral("--daemonize=no"),
        QStringLiteral("--exit-idle-time=-1"),
        QStringLiteral("--use-pid-file=no"),
        QStringLiteral("--disallow-exit"),
        QStringLiteral("-L"),
        QStringLiteral("module-native-protocol-unix socket=%1/native auth-anonymous=1")
            .arg(dir_.path()),
        QStringLiteral("-L"),
        QStringLiteral(
            "module-null-sink sink_name=devA sink_properties=device.description=DeviceA"),
        QStringLiteral("-L"),
        QStringLiteral(
            "module-null-sink sink_name=devB sink_properties=device.description=DeviceB"),
    });
    // What modules such as module-stream-restore keep stays in the folder too.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PULSE_STATE_PATH"), dir_.path());
    server_.setProcessEnvironment(environment);
    server_.setStandardOutputFile(QProcess::nullDevice());
    server_.setStandardErrorFile(QProcess::nullDevice());
    server_.start();
    if (!server_.waitForStarted(5000)) {
        error_ = QStringLiteral("pulseaudio could not be run: ") + server_.errorString();
        return false;
    }
    QDeadlineTimer deadline(10000);
    while (!pactl({QStringLiteral("info")})) {
        if (deadline.hasExpired() || server_.state() == QProcess::NotRunning) {
            error_ = QStringLiteral("pulseaudio did not answer on ") + address();
            return false;
        }
        QThread::msleep(50);
    }
    if (!pactl({QStringLiteral("set-default-sink"), QStringLiteral("devA")})) {
        error_ = QStringLiteral("could not make devA the default sink");
        return false;
    }
    return true;
}

bool PulseServer::pactl(const QStringList &arguments)
{
    QProcess tool;
    tool.setStandardOutputFile(QProcess::nullDevice());
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(QStringLiteral("pactl"), arguments);
    return tool.waitForFinished(5000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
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
