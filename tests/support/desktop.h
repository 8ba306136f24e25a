#pragma once

#include <QImage>
#include <QList>
#include <QProcessEnvironment>
#include <QSize>
#include <QString>
#include <QStringList>

#include <optional>

// Helpers for tests that drive the real executable from outside, as a user
// would, on the private X server that xvfb-run gives them.
namespace desktop {

// Runs a short tool (wmctrl, xprop, import …); its standard output, or
// nothing when it fails or takes more than ten seconds.
std::optional<QByteArray> runTool(const QString &program, const QStringList &arguments);

// Starts openbox and waits until it manages windows: close requests, size
// hints and "stay on top" mean something only to a window manager. Returns
// false when it cannot be started.
bool startWindowManager();

struct Window
{
    QString id; // as wmctrl and xprop take it, "0x…"
    QSize size;
};

// The managed top-level windows of one process.
QList<Window> windowsOf(qint64 pid);

// Asks the window manager to close the window, as its close button does.
bool closeWindow(const Window &window);

// The window's current content, as shown on the screen.
QImage grab(const Window &window);

// Every process below pid, found through the parents recorded in /proc.
QList<qint64> descendantsOf(qint64 pid);

// Whether the process still runs (a zombie waiting for its reaper does not).
bool isRunning(qint64 pid);

// The process's command name, or empty once it is gone.
QString commandOf(qint64 pid);

// The environment for the program under test: the system's, plus what Qt
// WebEngine needs to start as root (tests run as root in CI containers).
QProcessEnvironment programEnvironment();

} // namespace desktop
