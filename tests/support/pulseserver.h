// A private PulseAudio server for tests (see AudioServer), and recorders of
// what reaches a sink.
#ifndef TAMBREL_TESTS_PULSESERVER_H
#define TAMBREL_TESTS_PULSESERVER_H

#include "audioserver.h"

#include <QProcess>
#include <QString>
#include <QVector>

class PulseServer : public AudioServer
{
public:
    PulseServer();
    ~PulseServer() override;

    Kind kind() const override { return Kind::PulseAudio; }
    void kill(Part part) override;
    QList<qint64> processIds() const override;

protected:
    QString socketPath() const override;
    QStringList programs() const override;
    bool launch() override;
    bool serving() const override { return server_.state() != QProcess::NotRunning; }
    bool finishStart() override;

private:
    QProcess server_;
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
