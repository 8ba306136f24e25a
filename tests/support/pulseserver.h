// A private PulseAudio server for tests (see AudioServer), and recorders of
// what reaches a sink.
#pragma once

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

// Records what a sink plays beside a ramp of its own, to tell silence the sink
// played from samples the recording lost. A client of its own (pacat, with a
// long queue) plays a ramp on the sink's left channel only, and the monitor is
// recorded in stereo float at the sink's rate, so nothing is resampled: the
// right channel is what the other clients played, and the left minus the
// right is the ramp, which breaks where the recording lost samples.
class RampedMonitor
{
public:
    static constexpr int rampPeriod = 1000; // frames
    static constexpr float rampTop = 0.25f;

    // The ramp's file is written in `folder`.
    RampedMonitor(AudioServer &server, const QString &sink, const QString &folder);
    ~RampedMonitor();
    RampedMonitor(const RampedMonitor &) = delete;
    RampedMonitor &operator=(const RampedMonitor &) = delete;

    // Starts the ramp and the recorder; returns once the ramp is recorded
    // (false after 5 s without).
    bool start();
    int rate() const { return rate_; }
    // Frames recorded so far.
    int count();
    // What the other clients played (the right channel), from frame `from` on.
    QVector<float> played(int from);
    // A place where the ramp did not go on from the frame before.
    struct RampBreak
    {
        int frame;   // the first frame off the ramp
        int silent;  // frames from there in which the sink played no ramp
        int skipped; // ramp frames not heard: where it went on, less where it stopped
    };
    // The breaks from frame `from` on. Silence is the sink playing nothing of
    // any client; frames skipped with no silence are samples the recording
    // lost.
    QVector<RampBreak> rampBreaks(int from);

private:
    void drain();
    float sample(int frame, int channel) const;

    AudioServer &server_;
    QString sink_;
    QString folder_;
    int rate_ = 0;
    QProcess ramp_;
    QProcess recorder_;
    QByteArray data_;
};
