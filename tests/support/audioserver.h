// A private sound server for tests, reached over a PulseAudio socket in a
// temporary folder, with two null sinks: devA ("DeviceA", the default) and
// devB ("DeviceB"). It can be killed and started again on the same socket, and
// the socket can be known (and exported) before the server first runs.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class AudioServer
{
public:
    enum class Kind
    {
        PulseAudio,
        PipeWire // PipeWire, WirePlumber and pipewire-pulse
    };
    // What kill() ends.
    enum class Part
    {
        PulseService, // the process that serves the socket (pulseaudio, pipewire-pulse)
        Everything    // every server process (for PulseAudio the same)
    };
    using Clock = std::chrono::steady_clock;

    static std::unique_ptr<AudioServer> create(Kind kind);
    // The kind named by TAMBREL_TEST_AUDIO_SERVER ("pulseaudio", the default,
    // or "pipewire"); null for another name.
    static std::unique_ptr<AudioServer> fromEnvironment();
    // For benchmarks: a started server of `kind`, or null after printing why
    // not ("<name> not measured: ..."). A missing program is no failure:
    // `failed` is set only when the server is installed and did not start.
    static std::unique_ptr<AudioServer> startForMeasuring(Kind kind, bool *failed);
    // For benchmarks: runs `measure` on PulseAudio and then PipeWire, or only
    // on the one `only` names ("pulseaudio", "pipewire"; empty: both). Returns
    // the exit status: 1 when a server that is installed did not start.
    static int measureEach(const QString &only, const std::function<void(AudioServer &)> &measure);

    virtual ~AudioServer();
    AudioServer(const AudioServer &) = delete;
    AudioServer &operator=(const AudioServer &) = delete;

    virtual Kind kind() const = 0;
    QString name() const;
    // The first program this kind of server needs that is not installed; empty
    // when all are.
    QString missingProgram() const;

    // Points this process (PULSE_SERVER, PULSE_RUNTIME_PATH) and the tools it
    // runs at the server's socket without starting anything. False with
    // errorString() set when there is no folder for it.
    bool prepare();
    // Starts whatever part of the server is not running (all of it at first)
    // and returns once it serves both sinks with devA the default. False with
    // errorString() set when it does not come up. `whenAccepting` runs as soon
    // as the socket accepts, before the sinks are checked. A server that
    // accepts but never serves the sinks is killed and started again, up to
    // five starts in all, and `whenAccepting` runs each time.
    bool start(const std::function<void()> &whenAccepting = {});
    // Ends `part` with SIGKILL and waits until it is gone; the socket file
    // stays behind, as after a crash.
    virtual void kill(Part part) = 0;
    // The server's running processes, for measuring what they cost.
    virtual QList<qint64> processIds() const = 0;
    // CPU seconds (user and system, all threads) those processes have used.
    double cpuSeconds() const;
    // Context switches of all their threads so far. A steadier measure of
    // their work than CPU time on a virtual machine, where the same number of
    // system calls has been seen to cost ten times as much from one run to
    // the next.
    long long contextSwitches() const;

    QString errorString() const { return error_; }
    QString address() const;
    // When the last start() first saw the socket accept a connection.
    Clock::time_point acceptedAt() const { return acceptedAt_; }
    // Whether the socket accepts a connection at this moment.
    bool accepting() const;

    // Runs pactl against this server; true on exit status 0.
    bool pactl(const QStringList &arguments);
    // pactl's standard output; empty on failure.
    QString pactlOutput(const QStringList &arguments);
    // Unloads the module that made null sink `sink`; false when none did.
    bool unloadSink(const QString &sink);
    // Loads a null sink named `sink` described as `description`.
    bool loadSink(const QString &sink, const QString &description);

protected:
    AudioServer();
    // The folder the server's files live in; created by prepare().
    QString folder() const;
    virtual QString socketPath() const = 0;
    virtual QStringList programs() const = 0;
    // Starts the processes that are not running; false with error_ set.
    virtual bool launch() = 0;
    // Whether the process that serves the socket runs.
    virtual bool serving() const = 0;
    // Brings sinks and default back to devA, devB once the socket accepts.
    virtual bool finishStart() = 0;

    QString error_;

private:
    struct Folder;
    std::unique_ptr<Folder> folder_;
    Clock::time_point acceptedAt_;
};
