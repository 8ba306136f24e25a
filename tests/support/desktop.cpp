/*
 * Windows are handled by running command-line tools through runTool(), and processes are looked up
 * in /proc. startWindowManager() has to succeed first, because listing and closing windows rely on
 * a window manager to answer wmctrl. A failing tool is not reported as such further up: it becomes
 * an empty list, a null image or false.
 */
#include "desktop.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMultiHash>
#include <QProcess>
#include <QThread>

#include <unistd.h>

namespace desktop {

// An empty result means failure, while a tool that succeeds and prints nothing gives an empty
// QByteArray. A program that cannot be started also ends in the first test, since
// waitForFinished() is then false.
std::optional<QByteArray> runTool(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0)
        return std::nullopt;
    return process.readAllStandardOutput();
}

bool startWindowManager()
{
    // Never waited for: it ends with the X server when the test is over.
    auto *windowManager = new QProcess;
    windowManager->start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    if (!windowManager->waitForStarted())
        return false;
    QElapsedTimer clock;
    clock.start();
    // A started process is not yet a working window manager; `wmctrl -m` succeeds only once one
    // answers on the display. The time limit is checked between tries, so a slow last try can run
    // past it.
    while (!runTool(QStringLiteral("wmctrl"), {QStringLiteral("-m")})) {
        if (clock.hasExpired(10000))
            return false;
        QThread::msleep(50);
    }
    return true;
}

QList<Window> windowsOf(qint64 pid)
{
    QList<Window> windows;
    const QString listing = QString::fromUtf8(
        runTool(QStringLiteral("wmctrl"),
                {QStringLiteral("-l"), QStringLiteral("-p"), QStringLiteral("-G")})
            .value_or(QByteArray()));
    for (const QString &line : listing.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList fields = line.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        // A line reads id, desktop, pid, x, y, width, height, host, title. "0x03a00003 0 4321 10
        // 20 800 600 host Tone" matches pid 4321 and gives 800 by 600. Spaces in the title only
        // add fields after the ones used.
        if (fields.size() >= 7 && fields[2].toLongLong() == pid)
            windows << Window{fields[0], QSize(fields[5].toInt(), fields[6].toInt())};
    }
    return windows;
}

bool closeWindow(const Window &window)
{
    // True means that the request was sent, not that the window is gone; the program may still be
    // closing or may refuse.
    return runTool(QStringLiteral("wmctrl"),
                   {QStringLiteral("-i"), QStringLiteral("-c"), window.id})
        .has_value();
}

QImage grab(const Window &window)
{
    return QImage::fromData(runTool(QStringLiteral("import"),
                                    {QStringLiteral("-window"), window.id, QStringLiteral("png:-")})
                                .value_or(QByteArray()),
                            "PNG");
}

QList<qint64> descendantsOf(qint64 pid)
{
    QMultiHash<qint64, qint64> children;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        // A process can end between the listing and this open; it is then left out.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The fields after the command name, which may itself hold spaces.
        const QList<QByteArray> after = text.mid(text.lastIndexOf(')') + 2).split(' ');
        // From "812 (my prog) S 790 ...", `after` starts with "S" and "790": the state, then the
        // parent's pid, which becomes the key.
        if (after.size() > 1)
            children.insert(after[1].toLongLong(), entry.toLongLong());
    }
    QList<qint64> found;
    QList<qint64> pending{pid};
    while (!pending.isEmpty()) {
        const QList<qint64> direct = children.values(pending.takeFirst());
        found << direct;
        pending << direct;
    }
    return found;
}

bool isRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    // The state letter follows the last ")" and one space, so a ")" inside the command name does
    // no harm.
    return text.mid(text.lastIndexOf(')') + 2, 1) != "Z";
}

QString commandOf(qint64 pid)
{
    // The kernel keeps at most 15 characters of the name here, so a longer program name comes back
    // cut.
    QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
    return comm.open(QIODevice::ReadOnly) ? QString::fromUtf8(comm.readAll().trimmed()) : QString();
}

QProcessEnvironment programEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The engine refuses to start as root while its sandbox is on.
    if (geteuid() == 0)
        environment.insert(QStringLiteral("QTWEBENGINE_DISABLE_SANDBOX"), QStringLiteral("1"));
    return environment;
}

} // namespace desktop
