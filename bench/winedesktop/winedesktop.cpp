/*
 * Runs a throwaway X display, a window manager and one Wine prefix, and drives the programs on it
 * through a single Xlib connection. start() must succeed first: it opens display_, which the
 * window and pointer methods use unchecked, and sets the environment variables that later child
 * processes inherit. After that, launch() begins a program, findWindow() is polled for its window,
 * the pointer calls act on it, and close() ends it. Windows are found through the list the window
 * manager keeps on the root window.
 */
#include "winedesktop.h"

#include <QFile>
#include <QThread>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

// Debian puts no wine64 on PATH.
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kWineServer = QStringLiteral("/usr/lib/wine/wineserver64");

// A window may go between the moment it is listed and the moment it is read:
// Xlib's default handler would end this process for that.
int ignoreXError(Display *, XErrorEvent *)
{
    return 0;
}

// False covers a program that cannot start, one still running after `ms`, a crash and a non-zero
// exit code. One that overruns is killed when `process` goes out of scope.
bool runToEnd(const QString &program, const QStringList &arguments, const QString &log, int ms)
{
    QProcess process;
    process.setStandardOutputFile(log, QIODevice::Append);
    process.setStandardErrorFile(log, QIODevice::Append);
    process.start(program, arguments);
    return process.waitForFinished(ms) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace

WineDesktop::~WineDesktop()
{
    // folder_ is set just before WINEPREFIX, so while it is empty no Wine ran here, and `-k` could
    // end the server of some other prefix.
    if (dir_.isValid() && !folder_.isEmpty())
        runToEnd(kWineServer, {QStringLiteral("-k")}, dir_.filePath(QStringLiteral("wine.log")),
                 10000);
    if (display_)
        XCloseDisplay(display_);
    // The X server goes last, since the other two are its clients.
    for (QProcess *process : {&idle_, &windowManager_, &xvfb_}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished(5000);
        }
    }
}

bool WineDesktop::startX(QString *why)
{
    // Tries displays :90 to :139, passing over any with a lock file or socket. Failing to launch
    // Xvfb at all ends the search, as another number would not help.
    for (int n = 90; n < 140; ++n) {
        if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n)) ||
            QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
            continue;
        xvfb_.setStandardOutputFile(QProcess::nullDevice());
        xvfb_.setStandardErrorFile(QProcess::nullDevice());
        xvfb_.start(QStringLiteral("Xvfb"),
                    {QStringLiteral(":%1").arg(n), QStringLiteral("-screen"), QStringLiteral("0"),
                     QStringLiteral("1600x1200x24"), QStringLiteral("-nolisten"),
                     QStringLiteral("tcp")});
        if (!xvfb_.waitForStarted(5000)) {
            *why = QStringLiteral("Xvfb did not start");
            return false;
        }
        const QString name = QStringLiteral(":%1").arg(n);
        // At most 100 waits of 50 ms, about 5 s, for the socket to appear.
        for (int i = 0; i < 100 && xvfb_.state() == QProcess::Running && !display_; ++i) {
            if (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                display_ = XOpenDisplay(qPrintable(name));
            else
                QThread::msleep(50);
        }
        if (display_) {
            // Set in this process, so that openbox and Wine, started later, inherit it.
            qputenv("DISPLAY", name.toLocal8Bit());
            XSetErrorHandler(ignoreXError);
            return true;
        }
        xvfb_.kill();
        // A QProcess cannot be started again until its last run has ended.
        xvfb_.waitForFinished(3000);
    }
    *why = QStringLiteral("no free display for Xvfb");
    return false;
}

bool WineDesktop::start(const QString &folder, QString *why)
{
    if (!dir_.isValid() || !startX(why))
        return false;
    int event = 0, error = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display_, &event, &error, &major, &minor)) {
        *why = QStringLiteral("the X server has no XTest");
        return false;
    }
    windowManager_.setStandardOutputFile(QProcess::nullDevice());
    windowManager_.setStandardErrorFile(QProcess::nullDevice());
    windowManager_.start(QStringLiteral("openbox"), QStringList());
    const Atom supporting = XInternAtom(display_, "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = false;
    for (int i = 0; i < 100 && !managed && windowManager_.state() != QProcess::NotRunning; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        // Reading a property that does not exist also returns Success, with a count of 0, hence
        // the test for one item.
        managed = XGetWindowProperty(display_, DefaultRootWindow(display_), supporting, 0, 1, False,
                                     XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                  count == 1;
        if (data)
            XFree(data);
        if (!managed)
            QThread::msleep(50);
    }
    if (!managed) {
        *why = QStringLiteral("openbox did not start");
        return false;
    }

    folder_ = folder;
    qputenv("WINEPREFIX", dir_.filePath(QStringLiteral("prefix")).toLocal8Bit());
    qputenv("WINEDEBUG", "-all");
    // No dialog asks to install Mono or Gecko.
    qputenv("WINEDLLOVERRIDES", "mscoree,mshtml=");
    if (!runToEnd(kWine, {QStringLiteral("wineboot"), QStringLiteral("--init")},
                  dir_.filePath(QStringLiteral("wine.log")), 120000)) {
        *why = QStringLiteral("wineboot failed");
        return false;
    }
    if (!launch(idle_, QStringLiteral("prefix_idle.exe"), {})) {
        *why = QStringLiteral("prefix_idle.exe did not start");
        return false;
    }
    return true;
}

// True means only that the host process began; its window may come much later. start() makes the
// first launch, so program-1.log belongs to prefix_idle.exe.
bool WineDesktop::launch(QProcess &process, const QString &exe, const QStringList &arguments)
{
    // Wine's helper processes would keep a pipe open after the program ends.
    const QString log = dir_.filePath(QStringLiteral("program-%1.log").arg(++launches_));
    process.setStandardOutputFile(log);
    process.setStandardErrorFile(log, QIODevice::Append);
    process.setWorkingDirectory(folder_);
    process.start(kWine, QStringList{folder_ + QLatin1Char('/') + exe} + arguments);
    return process.waitForStarted(10000);
}

void WineDesktop::close(QProcess &process, Window window)
{
    // With `window` 0 nothing is asked of the program: it gets 10 s to end by itself and is then
    // killed.
    if (window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, window, False, NoEventMask, &event);
        // Waiting on the process does not send Xlib's queued requests, so without this the message
        // could stay in the buffer.
        XFlush(display_);
    }
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

std::vector<Window> WineDesktop::clients() const
{
    const Atom list = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    std::vector<Window> windows;
    if (XGetWindowProperty(display_, DefaultRootWindow(display_), list, 0, 1024, False, XA_WINDOW,
                           &type, &format, &count, &after, &data) == Success &&
        data && format == 32) {
        // Xlib returns format 32 items as longs, 8 bytes each on 64-bit Linux, so uint32_t would
        // misread them.
        const auto *ids = reinterpret_cast<const unsigned long *>(data);
        windows.assign(ids, ids + count);
    }
    if (data)
        XFree(data);
    return windows;
}

Window WineDesktop::findWindow(int width, int height) const
{
    for (Window window : clients()) {
        XWindowAttributes attributes{};
        // Fails for a window that has gone since it was listed, which is then passed over.
        if (XGetWindowAttributes(display_, window, &attributes) &&
            attributes.map_state == IsViewable && attributes.width == width &&
            attributes.height == height)
            return window;
    }
    return 0;
}

std::vector<Window> WineDesktop::otherWindows(Window window) const
{
    std::vector<Window> others;
    for (Window client : clients())
        if (client != window)
            others.push_back(client);
    return others;
}

std::vector<uint32_t> WineDesktop::rows(Window window, int width, int height) const
{
    constexpr int kRows = 8;
    std::vector<uint32_t> pixels;
    pixels.reserve(size_t(kRows) * width);
    for (int row = 0; row < kRows; ++row) {
        // Takes the middle of each of eight equal bands: for a height of 410, rows 25, 76 and so
        // on to 384. One unreadable row discards them all, so a caller never gets a partial
        // picture.
        XImage *image = XGetImage(display_, window, 0, height * (2 * row + 1) / (2 * kRows),
                                  unsigned(width), 1, AllPlanes, ZPixmap);
        if (!image)
            return {};
        for (int x = 0; x < width; ++x)
            pixels.push_back(uint32_t(XGetPixel(image, x, 0)));
        XDestroyImage(image);
    }
    return pixels;
}

void WineDesktop::movePointer(int rootX, int rootY)
{
    XTestFakeMotionEvent(display_, -1, rootX, rootY, 0);
    XSync(display_, False);
}

void WineDesktop::pointAt(Window window, int x, int y)
{
    XRaiseWindow(display_, window);
    XSync(display_, False);
    // The raise goes through the window manager, so XSync does not show that it has happened yet.
    QThread::msleep(300);
    Window child = 0;
    int rootX = 0, rootY = 0;
    // The window may sit inside a frame, so its position on the screen is asked of the server.
    XTranslateCoordinates(display_, window, DefaultRootWindow(display_), x, y, &rootX, &rootY,
                          &child);
    movePointer(rootX, rootY);
}

void WineDesktop::press()
{
    XTestFakeButtonEvent(display_, 1, True, 0);
    // Returns once the server has handled the press, so a time read next is not ahead of it;
    // release() only sends.
    XSync(display_, False);
}

void WineDesktop::release()
{
    XTestFakeButtonEvent(display_, 1, False, 0);
    XFlush(display_);
}

void WineDesktop::setApart(Window window)
{
    // A 765 × 410 window here ends near (765, 440), clear of the others at (900, 600). The window
    // manager may carry out the moves after this returns.
    XMoveWindow(display_, window, 0, 30);
    for (Window other : otherWindows(window))
        XMoveWindow(display_, other, 900, 600);
    XSync(display_, False);
}

QString WineDesktop::windowsPath(const QString &path)
{
    // `path` must be absolute: /tmp/a.wav becomes Z:\tmp\a.wav, but a.wav would become Z:a.wav,
    // which depends on the current folder of Z:.
    return QStringLiteral("Z:") + QString(path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}
