/*
 * Runs a private PulseAudio or PipeWire server for tests and benchmarks. prepare() makes a
 * temporary folder and exports the socket's address; start() then has the subclass launch its
 * processes, polls the socket until it accepts and lets the subclass set up the sinks. The pactl
 * helpers pass no address, since the tool inherits the exported variables, so they need prepare()
 * first. The cost figures are read from /proc for the processes the subclass reports.
 */
#include "audioserver.h"

#include "pipewireserver.h"
#include "pulseserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

// Kept out of the header, which only declares it. QTemporaryDir removes the folder when this
// object is destroyed.
struct AudioServer::Folder
{
    QTemporaryDir dir;
};

AudioServer::AudioServer() = default;

// Defined here because destroying folder_ needs the complete Folder type. The subclass's
// destructor has already run by then, so the folder is still there while it does its work.
AudioServer::~AudioServer() = default;

std::unique_ptr<AudioServer> AudioServer::create(Kind kind)
{
    if (kind == Kind::PipeWire)
        return std::make_unique<PipeWireServer>();
    return std::make_unique<PulseServer>();
}

std::unique_ptr<AudioServer> AudioServer::fromEnvironment()
{
    const QByteArray name = qgetenv("TAMBREL_TEST_AUDIO_SERVER");
    // An unset variable and an empty one look the same here, and both select PulseAudio.
    if (name.isEmpty() || name == "pulseaudio")
        return create(Kind::PulseAudio);
    if (name == "pipewire")
        return create(Kind::PipeWire);
    return nullptr;
}

QString AudioServer::name() const
{
    return kind() == Kind::PipeWire ? QStringLiteral("PipeWire") : QStringLiteral("PulseAudio");
}

QString AudioServer::missingProgram() const
{
    for (const QString &program : programs()) {
        if (QStandardPaths::findExecutable(program).isEmpty())
            return program;
    }
    return QString();
}

QString AudioServer::folder() const
{
    return folder_ ? folder_->dir.path() : QString();
}

QString AudioServer::address() const
{
    return QStringLiteral("unix:") + socketPath();
}

bool AudioServer::prepare()
{
    // The folder is made once and kept, so a restarted server gets the same address and clients
    // that hold it can reconnect. start() relies on this when it calls prepare() on each attempt.
    if (folder_)
        return true;
    auto made = std::make_unique<Folder>();
    if (!made->dir.isValid()) {
        error_ = QStringLiteral("no temporary folder for the server");
        return false;
    }
    // Must be set before socketPath() is asked, because folder() is empty until then. When the
    // folder could not be made, folder_ stays null and a later call tries again.
    folder_ = std::move(made);
    const QString socket = socketPath();
    qputenv("PULSE_RUNTIME_PATH", QFileInfo(socket).path().toLocal8Bit());
    qputenv("PULSE_SERVER", address().toLocal8Bit());
    return true;
}

bool AudioServer::start(const std::function<void()> &whenAccepting)
{
    // PipeWire 0.3's pulse service, started afresh with the rest of its stack
    // while a client reconnects and opens a playback stream at once (the
    // board, or pacat run in a loop), now and then accepts and then answers no
    // request at all, every process of the stack waiting idle in its loop; the
    // stream is never confirmed, and dropping it does not wake the service. It
    // can stall again on the next start, three times running once here; a
    // later start answers, and the board sounds again on it, which is what
    // the tests check.
    constexpr int kAttempts = 5;
    // Only a failed finishStart() leads to another attempt. A failed prepare() or launch(), or a
    // socket that does not accept, ends the call at once.
    for (int attempt = 1;; ++attempt) {
        if (!prepare() || !launch())
            return false;
        // 1 ms steps: the moment matters to the recovery measurements.
        for (int waited = 0; !accepting(); ++waited) {
            // Each round sleeps at least 1 ms, so a silent server is given 10 seconds or somewhat
            // more. One whose process has ended is given up immediately.
            if (waited > 10000 || !serving()) {
                error_ = name() + QStringLiteral(" did not accept connections on ") + address();
                return false;
            }
            QThread::usleep(1000);
        }
        // Taken before the callback, so that the callback can already read acceptedAt() and its
        // own running time does not shift the moment.
        acceptedAt_ = Clock::now();
        if (whenAccepting)
            whenAccepting();
        if (finishStart())
            return true;
        if (attempt == kAttempts)
            return false;
        // launch() starts only what is not running, so the stalled processes have to be gone
        // before the next round for it to be a fresh start.
        kill(Part::Everything);
    }
}

bool AudioServer::accepting() const
{
    const QByteArray path = QFile::encodeName(socketPath());
    sockaddr_un address{};
    // The path must leave room for its terminating zero: where sun_path holds 108 bytes, as on
    // Linux, 107 is the longest that passes. The zeroed structure supplies the terminator.
    if (path.isEmpty() || size_t(path.size()) >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket file left by a killed server refuses the connection, so the file's existence alone
    // does not count. Each check is a real, very short client connection.
    const bool connected =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return connected;
}

bool AudioServer::pactl(const QStringList &arguments)
{
    QProcess tool;
    tool.setStandardOutputFile(QProcess::nullDevice());
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(QStringLiteral("pactl"), arguments);
    // waitForFinished() also fails when the tool could not be started. On a timeout the QProcess
    // destructor kills the tool that is still running.
    return tool.waitForFinished(3000) && tool.exitStatus() == QProcess::NormalExit &&
           tool.exitCode() == 0;
}

QString AudioServer::pactlOutput(const QStringList &arguments)
{
    QProcess tool;
    tool.setStandardErrorFile(QProcess::nullDevice());
    tool.start(QStringLiteral("pactl"), arguments);
    if (!tool.waitForFinished(3000) || tool.exitStatus() != QProcess::NormalExit ||
        tool.exitCode() != 0)
        return QString();
    return QString::fromUtf8(tool.readAllStandardOutput());
}

bool AudioServer::unloadSink(const QString &sink)
{
    const QString argument = QStringLiteral("sink_name=") + sink;
    const QStringList modules =
        pactlOutput({QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules")})
            .split(QLatin1Char('\n'));
    // A line such as "23<tab>module-null-sink<tab>sink_name=devA ..." leads to unloading module
    // 23. The argument is compared as a whole word, so devA does not match a sink called devA2.
    for (const QString &line : modules) {
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() >= 3 && fields[1] == QLatin1String("module-null-sink") &&
            fields[2].split(QLatin1Char(' ')).contains(argument))
            return pactl({QStringLiteral("unload-module"), fields[0]});
    }
    return false;
}

// The description is inserted without quotes, so it should be a single word: PulseAudio ends an
// unquoted module argument at a space.
bool AudioServer::loadSink(const QString &sink, const QString &description)
{
    return pactl({QStringLiteral("load-module"), QStringLiteral("module-null-sink"),
                  QStringLiteral("sink_name=") + sink,
                  QStringLiteral("sink_properties=device.description=") + description});
}

std::unique_ptr<AudioServer> AudioServer::startForMeasuring(Kind kind, bool *failed)
{
    std::unique_ptr<AudioServer> server = create(kind);
    *failed = false;
    if (!server->missingProgram().isEmpty()) {
        std::printf("%s not measured: %s is not installed\n", qPrintable(server->name()),
                    qPrintable(server->missingProgram()));
        return nullptr;
    }
    if (!server->prepare() || !server->start()) {
        std::printf("%s not measured: %s\n", qPrintable(server->name()),
                    qPrintable(server->errorString()));
        *failed = true;
        return nullptr;
    }
    return server;
}

int AudioServer::measureEach(const QString &only, const std::function<void(AudioServer &)> &measure)
{
    bool failed = false;
    for (const Kind kind : {Kind::PulseAudio, Kind::PipeWire}) {
        // A name that is neither of the two skips both kinds, and the result is then 0 with
        // nothing measured.
        if (!only.isEmpty() && only != (kind == Kind::PipeWire ? QStringLiteral("pipewire")
                                                               : QStringLiteral("pulseaudio")))
            continue;
        bool serverFailed = false;
        // The server lives only as long as this statement, so the first one is destroyed before
        // the second is started and they do not disturb each other's figures.
        if (std::unique_ptr<AudioServer> server = startForMeasuring(kind, &serverFailed))
            measure(*server);
        failed = failed || serverFailed;
    }
    return failed ? 1 : 0;
}

double AudioServer::cpuSeconds() const
{
    const double ticksPerSecond = static_cast<double>(sysconf(_SC_CLK_TCK));
    double seconds = 0;
    for (const qint64 pid : processIds()) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The fields after the command name, which may itself hold spaces.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // The list starts at the third field of the stat line, the state, so indexes 11 and 12 are
        // fields 14 and 15: user and system time in clock ticks. At 100 ticks per second, 150 and
        // 50 add 2 seconds. A process that has ended no longer counts, so the sum can drop between
        // calls.
        if (fields.size() > 12)
            seconds += (fields[11].toDouble() + fields[12].toDouble()) / ticksPerSecond;
    }
    return seconds;
}

long long AudioServer::contextSwitches() const
{
    long long switches = 0;
    for (const qint64 pid : processIds()) {
        const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
        // The status file of a process covers its main thread only, so the files of the single
        // threads are added up.
        for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile status(tasks + QLatin1Char('/') + task + QStringLiteral("/status"));
            if (!status.open(QIODevice::ReadOnly))
                continue;
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.contains("ctxt_switches:"))
                    switches += line.mid(line.indexOf(':') + 1).trimmed().toLongLong();
        }
    }
    return switches;
}
