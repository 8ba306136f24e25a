// Time from process start to the main window's first paint, with the
// program's own run (main window, then the web panel) and with the main window
// alone, beside a minimal Qt program that shows one empty 765×410 window.
//
// Run on a display: xvfb-run -a bench_startup [rounds]
// Each round starts this program three times as a child ("minimal",
// "without", then "with");
// the parent takes the monotonic clock before starting the child, the child
// prints the clock when the main window gets its first paint event.

#include "startup.h"
#include "widget.h"

#include <QApplication>
#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace {

qint64 monotonicNs()
{
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Prints the clock and ends the process at the first paint of the main window
// (or of the minimal program's plain window).
class FirstPaint : public QObject
{
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint &&
            (qobject_cast<Widget *>(watched) ||
             watched->metaObject() == &QWidget::staticMetaObject)) {
            std::printf("%lld\n", static_cast<long long>(monotonicNs()));
            std::fflush(stdout);
            std::exit(0);
        }
        return QObject::eventFilter(watched, event);
    }
};

void watchFirstPaint()
{
    // Never destroyed: the child ends in exit(0) from the paint.
    qApp->installEventFilter(new FirstPaint);
}

int runMinimalChild(int argc, char *argv[])
{
    QApplication application(argc, argv);
    QWidget window;
    window.resize(765, 410);
    window.show();
    return application.exec();
}

int runWithoutPanelChild(int argc, char *argv[])
{
    QApplication application(argc, argv);
    loadStyleSheet(QStringLiteral("://style.qss"));
    Widget window;
    window.show();
    return application.exec();
}

// Milliseconds from starting a child to its first paint; negative on failure.
double timeOneStart(const QString &program, const char *mode)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    const qint64 started = monotonicNs();
    child.start(program, {QStringLiteral("--child"), QString::fromLatin1(mode)});
    if (!child.waitForFinished(60000) || child.exitCode() != 0)
        return -1;
    const qint64 painted = child.readAllStandardOutput().trimmed().toLongLong();
    return (painted - started) / 1e6;
}

void printRow(const char *name, QVector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    std::printf("%-16s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%d runs)\n", name,
                ms[ms.size() / 2], ms.first(), ms.last(), int(ms.size()));
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0) {
        // Runs as each application object is built, before any window exists.
        qAddPreRoutine(watchFirstPaint);
        if (qstrcmp(argv[2], "minimal") == 0)
            return runMinimalChild(argc, argv);
        if (qstrcmp(argv[2], "without") == 0)
            return runWithoutPanelChild(argc, argv);
        return runTambrel(argc, argv);
    }

    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    QCoreApplication application(argc, argv);

    // The sound folder exists, so no child starts a download; the page
    // server refuses at once, so no child waits for a page.
    QDir().mkpath(QCoreApplication::applicationDirPath() + "/mp3");
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    qputenv("TAMBREL_PAGE_ORIGIN", "http://127.0.0.1:" + QByteArray::number(closed.serverPort()));
    closed.close();
    // The engine refuses to start as root while its sandbox is on.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");

    const QString program = QCoreApplication::applicationFilePath();
    timeOneStart(program, "with");
    QVector<double> minimal, without, with;
    for (int round = 0; round < rounds; ++round) {
        minimal << timeOneStart(program, "minimal");
        without << timeOneStart(program, "without");
        with << timeOneStart(program, "with");
        if (minimal.last() < 0 || without.last() < 0 || with.last() < 0) {
            std::fprintf(stderr, "a child failed to start or paint\n");
            return 1;
        }
    }
    std::printf("start to first paint of the main window\n");
    printRow("minimal window", minimal);
    printRow("without panel", without);
    printRow("with panel", with);
    const auto median = [](QVector<double> ms) {
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    std::printf("main window / minimal window: %.2f (without panel), %.2f (with panel)\n",
                median(without) / median(minimal), median(with) / median(minimal));
    std::printf("panel delays the first paint by %.1f ms (median)\n",
                median(with) - median(without));
    return 0;
}
