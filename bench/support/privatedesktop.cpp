/*
 * Starts a virtual X server and finds, arranges and points at a program's windows on it.
 * openClickableDisplay() comes first, since it sets the DISPLAY that xdotool and the program
 * inherit; pointInFixedWindow() then works on the display it returned. The server runs under the
 * caller's QProcess, which has to live as long as the display is used.
 */
#include "privatedesktop.h"

#include <QFile>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace benchsupport {

namespace {

// The top-level windows of process `pid` that are mapped, as xdotool sees them.
std::vector<Window> windowsOf(qint64 pid)
{
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"),
                  {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                   QStringLiteral("--pid"), QString::number(pid)});
    xdotool.waitForFinished(5000);
    std::vector<Window> windows;
    for (const QByteArray &line : xdotool.readAllStandardOutput().split('\n')) {
        // The output ends in a newline, so the last piece of the split is empty.
        if (!line.trimmed().isEmpty())
            windows.push_back(line.trimmed().toULong());
    }
    return windows;
}

// A window whose size the program fixed (minimum = maximum size hints).
bool hasFixedSize(Display *display, Window window)
{
    XSizeHints hints{};
    long supplied = 0;
    // The sizes mean something only when their flags are set; without that test, hints left at
    // zero would pass for a fixed size.
    return XGetWMNormalHints(display, window, &hints, &supplied) && (hints.flags & PMinSize) &&
           (hints.flags & PMaxSize) && hints.min_width == hints.max_width &&
           hints.min_height == hints.max_height;
}

// A window that asks to stay above the others (Tambrel's web panel, which
// has a fixed size too and lies over the board's buttons).
bool staysAbove(Display *display, Window window)
{
    const Atom state = XInternAtom(display, "_NET_WM_STATE", False);
    const Atom above = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, window, state, 0, 64, False, XA_ATOM, &type, &format, &count,
                           &after, &data) != Success ||
        !data)
        return false;
    // Xlib hands out format 32 data as an array of longs, whatever their width, which is why it
    // can be read as Atoms.
    const Atom *atoms = reinterpret_cast<const Atom *>(data);
    const bool found = format == 32 && std::find(atoms, atoms + count, above) != atoms + count;
    XFree(data);
    return found;
}

} // namespace

QString startXvfb(QProcess &xvfb)
{
    for (int n = 90; n < 140; ++n) {
        // Either the lock file or the socket marks the number as taken.
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
            QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            continue;
        xvfb.setStandardOutputFile(QProcess::nullDevice());
        xvfb.setStandardErrorFile(QProcess::nullDevice());
        xvfb.start(QStringLiteral("Xvfb"), {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"),
                                            QStringLiteral("0"), QStringLiteral("1600x1200x24"),
                                            QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        // A program that cannot be started would fail for the other numbers too, so the search
        // ends.
        if (!xvfb.waitForStarted(5000))
            return {};
        // Waits up to 5 s (100 times 50 ms) for the socket, which shows that the server can be
        // reached. If Xvfb exits early, the loop stops and the next number is tried.
        for (int i = 0; i < 100 && xvfb.state() == QProcess::Running; ++i) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                return QStringLiteral(":%1").arg(n);
            QThread::msleep(50);
        }
        xvfb.kill();
        // The same QProcess can start again only after the old server has ended.
        xvfb.waitForFinished(3000);
    }
    return {};
}

Display *openClickableDisplay(QProcess &xvfb)
{
    const QString displayName = startXvfb(xvfb);
    Display *display = displayName.isEmpty() ? nullptr : XOpenDisplay(qPrintable(displayName));
    if (!display) {
        std::printf("no private X server (Xvfb)\n");
        return nullptr;
    }
    qputenv("DISPLAY", displayName.toLocal8Bit());
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event, &error, &major, &minor)) {
        std::printf("the X server has no XTest\n");
        XCloseDisplay(display);
        return nullptr;
    }
    return display;
}

bool pointInFixedWindow(Display *display, const QProcess &program, int settleMs, int x, int y)
{
    Window target = 0;
    for (int i = 0; i < 300 && !target && program.state() == QProcess::Running; ++i) {
        // If several windows match in one pass, the last one listed is taken.
        for (Window window : windowsOf(program.processId())) {
            if (hasFixedSize(display, window) && !staysAbove(display, window))
                target = window;
        }
        if (!target)
            QThread::msleep(100);
    }
    if (!target)
        return false;
    QThread::msleep(static_cast<unsigned long>(settleMs));
    // Listed again after settling, so that windows opened in the meantime are moved too.
    for (Window window : windowsOf(program.processId())) {
        if (window != target)
            XMoveWindow(display, window, 800, 600);
    }
    XRaiseWindow(display, target);
    // Makes the server handle the move and the raise before the pause, which leaves the programs
    // time to react.
    XSync(display, False);
    QThread::msleep(300);
    Window child = 0;
    int rootX = 0, rootY = 0;
    // XTest moves the pointer in root coordinates: with the window at (100, 50), the point (20,
    // 30) becomes (120, 80).
    XTranslateCoordinates(display, target, DefaultRootWindow(display), x, y, &rootX, &rootY,
                          &child);
    XTestFakeMotionEvent(display, -1, rootX, rootY, 0);
    XSync(display, False);
    QThread::msleep(100);
    return true;
}

} // namespace benchsupport
