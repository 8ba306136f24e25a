#include "startup.h"

#include "adwidgetweb.h"
#include "controlserver.h"
#include "desktop.h"
#include "urldownload.h"
#include "widget.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

namespace {

// Notes a widget's first paint event and ends a waiting loop then.
class FirstPaintWatch : public QObject
{
public:
    bool painted = false;
    QEventLoop loop;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            painted = true;
            loop.quit();
        }
        return QObject::eventFilter(watched, event);
    }
};

// Shows a window and lets it be exposed and painted before the GUI thread goes
// on. Building the web panel blocks this thread for a third of a second;
// without this wait the host would look at an empty frame all that time. A
// window that is never exposed (minimised at start) costs at most `limitMs`.
void showAndWaitForFirstPaint(QWidget &window, int limitMs)
{
    FirstPaintWatch watch;
    window.installEventFilter(&watch);
    window.show();
    if (!watch.painted) {
        QTimer::singleShot(limitMs, &watch.loop, &QEventLoop::quit);
        watch.loop.exec();
    }
    window.removeEventFilter(&watch);
    // The painted frame reaches the display server before the thread blocks.
    QGuiApplication::sync();
}

} // namespace

int runTambrel(int &argc, char **argv)
{
    // Before any other thread exists: the download layer's global set-up may
    // not be thread-safe (libcurl's is not).
    initUrlDownload();

    QApplication application(argc, argv);
    // Lets the desktop match the windows to the entry and its icon; Wayland
    // reads it (the app id) when a window is first shown.
    QGuiApplication::setDesktopFileName(QStringLiteral("com.vexlow.Tambrel"));
    loadStyleSheet(QStringLiteral("://style.qss"));

    Widget window;
    showAndWaitForFirstPaint(window, 1000);
    joinDesktop(&window);
    startControl(&window);
    if (window.needsDownload)
        window.startDownloads();

    ADWidgetWeb webPanel(windowTitleText(), QStringLiteral("qorvexal"));
    webPanel.show();

    return application.exec();
}
