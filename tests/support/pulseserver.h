// A private PulseAudio server for tests: two null sinks, devA ("DeviceA", the
// default) and devB ("DeviceB"), reached over a socket in a temporary folder,
// and recorders of what reaches a sink.
#ifndef TAMBREL_TESTS_PULSESERVER_H
#define TAMBREL_TESTS_PULSESERVER_H

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVector>

class PulseServer
{
public:
    PulseServer();
    ~PulseServer();
    PulseServer(const PulseServer &) = delete;
    PulseServer &operator=(const PulseServer &) = delete;

    // Starts the server and points this process (PULSE_SERVER,
    // PULSE_RUNTIME_PATH) and the tools it runs at it. False with
    // errorString() set when no server could be started.
    bool start();
    QString errorString() const { return error_; }
    QString address() const;

    // Runs pactl against this server; true on exit status 0.
    bool pactl(const QStringList &arguments);

private:
    QTemporaryDir dir_;
    QProcess server_;
    QString error_;
};

// Records one sink's monitor with parec as 16 kHz mono signed 16-bit samples.
class MonitorRecorder
{
public:
    static constexpr int rate = 16000;

    explicit MonitorRecorder(const QString &sink);
    ~MonitorRecorder();
    MonitorRecorder(const MonitorRecorder &) = delete;
    MonitorRecorder &operator=(const MonitorRecorder &) = delete;

    // Starts parec and returns once samples arrive (false after 5 s without).
    bool start();
    // Samples so far, as floats in -1..1; recording goes on.
    QVector<float> samples();
    // Number of samples recorded so far.
    int count();

private:
    void drain();

    QString sink_;
    QProcess process_;
    QByteArray data_;
};

#endif
