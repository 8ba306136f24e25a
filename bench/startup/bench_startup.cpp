// Time from process start to the main window's first paint, with and without
// the web panel built before the event loop runs, as the program's main does.
//
// Run on a display: xvfb-run -a bench_startup [rounds]
// Each round starts this program twice as a child ("without", then "with");
// the parent takes the monotonic clock before starting the child, the child
// prints the clock when the main window gets its first paint event.

#include "adwidgetweb.h"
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

class FirstPaint : public QObject
{
protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint) {
            std::printf("%lld\n", static_cast<long long>(monotonicNs()));
            std::fflush(stdout);
            std::exit(0);
        }
        return QObject::eventFilter(watched, event);
    }
};

int runChild(int argc, char *argv[], bool withPanel)
{
    QApplication application(argc, argv);
    loadStyleSheet(QStringLiteral("://style.qss"));

    Widget window;
    FirstPaint firstPaint;
    window.installEventFilter(&firstPaint);
    window.show();

    // Never destroyed: the child ends in exit(0) from the paint, as the program does.
    if (withPanel)
        (new ADWidgetWeb(windowTitleText(), QStringLiteral("qorvexal")))->show();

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
    if (argc == 3 && qstrcmp(argv[1], "--child") == 0)
        return runChild(argc, argv, qstrcmp(argv[2], "with") == 0);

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
    QVector<double> without, with;
    for (int round = 0; round < rounds; ++round) {
        without << timeOneStart(program, "without");
        with << timeOneStart(program, "with");
        if (without.last() < 0 || with.last() < 0) {
            std::fprintf(stderr, "a child failed to start or paint\n");
            return 1;
        }
    }
    std::printf("start to first paint of the main window\n");
    printRow("without panel", without);
    printRow("with panel", with);
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    std::printf("panel delays the first paint by %.1f ms (median)\n",
                with[with.size() / 2] - without[without.size() / 2]);
    return 0;
}
