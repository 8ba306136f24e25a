/*
 * Builds a private audio stack from four child processes, started in the order they depend on each
 * other: the D-Bus session, pipewire, WirePlumber, then pipewire-pulse. launch() starts whichever
 * of them is not running, so it serves both the first start and a restart after kill().
 * finishStart() then polls with pactl until both sinks exist and devA is the default. All the
 * audio processes get their folders and bus address from environment(), which keeps them apart
 * from the desktop's own stack.
 */
#include "pipewireserver.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QThread>

namespace {

// Asks the process to end and kills it only after three seconds, so it can take up to six seconds
// in all.
void stop(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Ends the process with no chance to clean up, as a crash would, and waits so that its state reads
// NotRunning when launch() next looks.
void killNow(QProcess &process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.kill();
    process.waitForFinished(5000);
}

} // namespace

PipeWireServer::PipeWireServer() = default;

PipeWireServer::~PipeWireServer()
{
    // Clients go before the daemon they are connected to, and the bus they share goes last.
    stop(pulse_);
    stop(wireplumber_);
    stop(pipewire_);
    // dbus-run-session ends its bus once the shell it runs reads end of input.
    if (bus_.state() != QProcess::NotRunning) {
        // The shell has become cat, which exits when its input closes; that ends dbus-run-session
        // in turn. Termination is the fallback.
        bus_.closeWriteChannel();
        if (!bus_.waitForFinished(3000))
            stop(bus_);
    }
}

QString PipeWireServer::runtimeDir() const
{
    return folder() + QStringLiteral("/runtime");
}

QString PipeWireServer::socketPath() const
{
    return runtimeDir() + QStringLiteral("/pulse/native");
}

QStringList PipeWireServer::programs() const
{
    return {QStringLiteral("dbus-run-session"),
            QStringLiteral("pipewire"),
            QStringLiteral("wireplumber"),
            QStringLiteral("pipewire-pulse"),
            QStringLiteral("pw-cli"),
            QStringLiteral("pactl"),
            QStringLiteral("parec"),
            QStringLiteral("pacat")};
}

// Starts from the test's environment, since the programs still need things like PATH, and then
// replaces whatever could lead to another audio server. The bus address is only known once
// launch() has read it, so a call before that leaves the inherited one in place.
QProcessEnvironment PipeWireServer::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // These variables would take precedence over the private runtime folder or tie the children to
    // the desktop's display.
    for (const char *name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_RUNTIME_DIR",
                             "PIPEWIRE_REMOTE", "DISPLAY", "WAYLAND_DISPLAY"})
        environment.remove(QString::fromLatin1(name));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), folder() + QStringLiteral("/config"));
    environment.insert(QStringLiteral("XDG_STATE_HOME"), folder() + QStringLiteral("/state"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), folder() + QStringLiteral("/data"));
    if (!busAddress_.isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress_);
    return environment;
}

// Makes the folders that environment() points to and the sink's configuration. It has to run
// before pipewire starts, because the daemon reads its configuration at startup. Existing folders
// are no error.
bool PipeWireServer::writeConfiguration()
{
    QDir root(folder());
    for (const char *path : {"runtime", "config/pipewire/pipewire.conf.d", "state", "data"}) {
        if (!root.mkpath(QString::fromLatin1(path)))
            return false;
    }
    // A runtime folder is expected to be accessible to its owner only.
    if (!QFile::setPermissions(runtimeDir(),
                               QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner))
        return false;
    // A null sink of the daemon's own, there as long as the daemon runs.
    QFile conf(folder() + QStringLiteral("/config/pipewire/pipewire.conf.d/50-null.conf"));
    return conf.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           conf.write("context.objects = [\n"
                      "  { factory = adapter\n"
                      "    args = { factory.name = support.null-audio-sink node.name = \"devA\"\n"
                      "             node.description = \"DeviceA\" media.class = \"Audio/Sink\"\n"
                      "             audio.position = [ FL FR ] object.linger = true } }\n"
                      "]\n") > 0;
}

// Starts one program of the stack in the private environment with its output discarded. True means
// only that the process exists; whether it answers is for the caller to find out.
bool PipeWireServer::run(QProcess &process, const QString &program, const QStringList &arguments)
{
    process.setProcessEnvironment(environment());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (process.waitForStarted(5000))
        return true;
    error_ = program + QStringLiteral(" could not be run: ") + process.errorString();
    return false;
}

// Each step is skipped when its process is still running. After only pipewire-pulse was killed,
// the bus, daemon and session manager stay and just the last line does any work; after everything
// was killed, the bus and the configuration are reused.
bool PipeWireServer::launch()
{
    if (bus_.state() == QProcess::NotRunning) {
        if (!writeConfiguration()) {
            error_ = QStringLiteral("could not prepare the folders in ") + folder();
            return false;
        }
        bus_.setStandardErrorFile(QProcess::nullDevice());
        // The shell prints the address of its new bus, then becomes cat, which blocks on its input
        // and so keeps the session alive until the destructor closes that input.
        bus_.start(QStringLiteral("dbus-run-session"),
                   {QStringLiteral("--"), QStringLiteral("sh"), QStringLiteral("-c"),
                    QStringLiteral("echo \"$DBUS_SESSION_BUS_ADDRESS\"; exec cat")});
        // Waits for a whole line, as a partial read could cut the address short. The loop also
        // ends on a timeout or an early exit, and the address may then be empty.
        while (!bus_.canReadLine() && bus_.waitForReadyRead(5000)) {
        }
        busAddress_ = QString::fromUtf8(bus_.readLine()).trimmed();
        if (busAddress_.isEmpty()) {
            error_ = QStringLiteral("dbus-run-session gave no bus address");
            return false;
        }
    }
    if (pipewire_.state() == QProcess::NotRunning) {
        // WirePlumber and pipewire-pulse give up without the daemon.
        killNow(pulse_);
        killNow(wireplumber_);
        if (!run(pipewire_, QStringLiteral("pipewire")))
            return false;
        // A started process may not have its socket yet, so pw-cli is run until it gets an answer.
        // Starting WirePlumber sooner would let it give up.
        QProcess probe;
        for (int waited = 0;; waited += 10) {
            probe.setProcessEnvironment(environment());
            probe.setStandardOutputFile(QProcess::nullDevice());
            probe.setStandardErrorFile(QProcess::nullDevice());
            probe.start(QStringLiteral("pw-cli"), {QStringLiteral("info"), QStringLiteral("0")});
            if (probe.waitForFinished(5000) && probe.exitCode() == 0)
                break;
            // Only the 10 ms pauses are counted, so the real limit is longer than ten seconds by
            // the time the probes take. A daemon that has died ends the wait at once.
            if (waited > 10000 || pipewire_.state() == QProcess::NotRunning) {
                error_ = QStringLiteral("pipewire did not answer in ") + runtimeDir();
                return false;
            }
            QThread::msleep(10);
        }
    }
    if (wireplumber_.state() == QProcess::NotRunning &&
        !run(wireplumber_, QStringLiteral("wireplumber")))
        return false;
    return pulse_.state() != QProcess::NotRunning || run(pulse_, QStringLiteral("pipewire-pulse"));
}

bool PipeWireServer::finishStart()
{
    // pipewire-pulse accepts before it lists the daemon's sinks, and
    // WirePlumber makes the metadata that holds the default a moment after it
    // starts; until then pipewire-pulse cannot set it.
    const QDeadlineTimer deadline(10000);
    // One deadline covers all three loops below, so a slow first step leaves less time for the
    // others.
    const QStringList listSinks{QStringLiteral("list"), QStringLiteral("short"),
                                QStringLiteral("sinks")};
    // The tabs on both sides match the whole name field, so a sink whose name merely contains devA
    // does not count.
    while (!pactlOutput(listSinks).contains(QStringLiteral("\tdevA\t"))) {
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("pipewire-pulse does not list devA on ") + address();
            return false;
        }
        QThread::msleep(20);
    }
    // Right after a restart of the whole stack a load may fail or time out.
    while (!pactlOutput(listSinks).contains(QStringLiteral("\tdevB\t"))) {
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("could not load devB");
            return false;
        }
        if (!loadSink(QStringLiteral("devB"), QStringLiteral("DeviceB")))
            QThread::msleep(20);
    }
    // Reads the default back instead of relying on the set command, and repeats it until the
    // change shows.
    while (pactlOutput({QStringLiteral("get-default-sink")}).trimmed() != QLatin1String("devA")) {
        if (deadline.hasExpired()) {
            error_ = QStringLiteral("could not make devA the default sink");
            return false;
        }
        pactl({QStringLiteral("set-default-sink"), QStringLiteral("devA")});
        QThread::msleep(20);
    }
    return true;
}

// Kills in the reverse of the starting order. Without Part::Everything the daemon survives, and
// devA with it, while devB has to be loaded again by finishStart(). The bus is left running in
// both cases.
void PipeWireServer::kill(Part part)
{
    killNow(pulse_);
    if (part == Part::Everything) {
        killNow(wireplumber_);
        killNow(pipewire_);
    }
}

// Lists the audio processes that are running now, daemon first; the bus process is not among them.
QList<qint64> PipeWireServer::processIds() const
{
    QList<qint64> ids;
    for (const QProcess *process : {&pipewire_, &wireplumber_, &pulse_}) {
        if (process->state() != QProcess::NotRunning)
            ids.append(process->processId());
    }
    return ids;
}
