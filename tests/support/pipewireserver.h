// A private PipeWire stack for tests (see AudioServer): pipewire, WirePlumber
// and pipewire-pulse on a D-Bus session of their own, with their own runtime,
// configuration, state and data folders. devA comes from the daemon's
// configuration and outlives pipewire-pulse; devB is loaded through
// pipewire-pulse, which can unload it.
#pragma once

#include "audioserver.h"

#include <QProcess>
#include <QProcessEnvironment>

class PipeWireServer : public AudioServer
{
public:
    PipeWireServer();
    ~PipeWireServer() override;

    Kind kind() const override { return Kind::PipeWire; }
    void kill(Part part) override;
    QList<qint64> processIds() const override;
    // What PipeWire's own tools (pw-metadata, pw-top) need to reach it.
    QProcessEnvironment environment() const;

protected:
    QString socketPath() const override;
    QStringList programs() const override;
    bool launch() override;
    bool serving() const override { return pulse_.state() != QProcess::NotRunning; }
    bool finishStart() override;

private:
    bool writeConfiguration();
    bool run(QProcess &process, const QString &program, const QStringList &arguments = {});
    QString runtimeDir() const;

    QProcess bus_;
    QProcess pipewire_;
    QProcess wireplumber_;
    QProcess pulse_;
    QString busAddress_;
};
