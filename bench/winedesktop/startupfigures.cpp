#include "startupfigures.h"

#include "winedesktop.h"

#include <QProcess>
#include <QThread>

#include <chrono>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kWidth = 765;
constexpr int kHeight = 410;
constexpr int kSettleMs = 3000;
constexpr auto kLimit = std::chrono::seconds(60);

struct Program
{
    QString exe;
    // Tambrel's web panel comes after the first paint and may cover part of
    // the main window: the settled picture is read once it is there and aside.
    size_t windows;
};

// The share of the pixels that differ, 1 when they cannot be compared.
double differing(const std::vector<uint32_t> &now, const std::vector<uint32_t> &settled)
{
    if (now.size() != settled.size() || now.empty())
        return 1;
    size_t differ = 0;
    for (size_t i = 0; i < now.size(); ++i)
        differ += now[i] != settled[i] ? 1 : 0;
    return double(differ) / double(now.size());
}

struct Start
{
    double ms = -1;    // negative: the window never showed it
    double differ = 1; // the share of pixels that differed last
};

// From starting `program` to its window showing `settled`, give or take 1 %
// of the pixels (a focus frame may come later). With `settled` empty, what
// the window shows once settled goes there.
Start startOnce(WineDesktop &desktop, const Program &program, std::vector<uint32_t> *settled)
{
    desktop.movePointer(1599, 1199);
    QProcess process;
    const Clock::time_point started = Clock::now();
    Start start;
    if (!desktop.launch(process, program.exe, {}))
        return start;
    Window window = 0;
    while (Clock::now() - started < kLimit && process.state() == QProcess::Running) {
        if (!window)
            window = desktop.findWindow(kWidth, kHeight);
        if (window && settled->empty()) {
            while (desktop.otherWindows(window).size() + 1 < program.windows &&
                   Clock::now() - started < kLimit)
                QThread::msleep(100);
            QThread::msleep(kSettleMs);
            desktop.setApart(window);
            // Wine repaints what the others covered a moment after they move.
            QThread::msleep(1000);
            *settled = desktop.rows(window, kWidth, kHeight);
            start = {0, 0};
            break;
        }
        if (window)
            start.differ = differing(desktop.rows(window, kWidth, kHeight), *settled);
        if (start.differ <= 0.01) {
            start.ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    desktop.close(process, window);
    QThread::msleep(500);
    return start;
}

QString failure(const Program &program, const Start &start)
{
    return QStringLiteral("%1 did not show its settled window within %2 s (%3 % of the pixels "
                          "read differed)")
        .arg(program.exe)
        .arg(std::chrono::seconds(kLimit).count())
        .arg(100 * start.differ, 0, 'f', 1);
}

} // namespace

StartupFigures measureStartup(WineDesktop &desktop, int rounds)
{
    StartupFigures figures;
    const Program tambrel{QStringLiteral("tambrel.exe"), 2};
    const Program window{QStringLiteral("startup_window.exe"), 1};
    std::vector<uint32_t> tambrelShows, windowShows;
    for (const Program *program : {&tambrel, &window}) {
        if (startOnce(desktop, *program, program == &tambrel ? &tambrelShows : &windowShows).ms <
            0) {
            figures.error = program->exe + QStringLiteral(" showed no %1 x %2 window with %3 "
                                                          "in all")
                                               .arg(kWidth)
                                               .arg(kHeight)
                                               .arg(program->windows);
            return figures;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        const Start bare = startOnce(desktop, window, &windowShows);
        const Start ours = startOnce(desktop, tambrel, &tambrelShows);
        if (bare.ms < 0 || ours.ms < 0) {
            figures.error = bare.ms < 0 ? failure(window, bare) : failure(tambrel, ours);
            return figures;
        }
        figures.windowMs.push_back(bare.ms);
        figures.tambrelMs.push_back(ours.ms);
    }
    return figures;
}
