#include "clickfigures.h"

#include "onsetlistener.h"
#include "winedesktop.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QThread>

namespace {

using benchsupport::OnsetListener;

constexpr int kHoldMs = 60; // press to release, as a person clicks
constexpr int kHeardWithinMs = 1000;

struct Program
{
    QString exe;
    QStringList arguments;
    int width, height; // of its window
    int x, y;          // the button's middle in it
    // Tambrel's main window answers no click while its web panel is being
    // made, which under Wine took up to 10 s: the clicks wait for the panel.
    size_t windows;
    int settleMs;
};

// Starts `program`, puts its window on top with its other windows aside and
// clicks its button `clicks` times: press, kHoldMs, release. A button acts
// on release, so the click is dated from it, its sound by its arrival.
void clickProgram(WineDesktop &desktop, OnsetListener &listener, const Program &program, int clicks,
                  ClickFigures *figures)
{
    QProcess process;
    QElapsedTimer started;
    started.start();
    if (!desktop.launch(process, program.exe, program.arguments)) {
        figures->error = program.exe + QStringLiteral(" did not start");
        return;
    }
    Window window = 0;
    for (int i = 0; i < 600 && !window && process.state() == QProcess::Running; ++i) {
        window = desktop.findWindow(program.width, program.height);
        if (!window)
            QThread::msleep(100);
    }
    if (!window) {
        figures->error = program.exe + QStringLiteral(" showed no window");
        desktop.close(process, 0);
        return;
    }
    for (int i = 0; i < 600 && desktop.otherWindows(window).size() + 1 < program.windows; ++i)
        QThread::msleep(100);
    figures->windowsMs.push_back(double(started.elapsed()));
    QThread::msleep(static_cast<unsigned long>(program.settleMs));
    desktop.setApart(window);
    // Wine repaints what the others covered a moment after they move.
    QThread::msleep(1000);
    desktop.pointAt(window, program.x, program.y);
    QThread::msleep(100);
    for (int i = 0; i < clicks; ++i) {
        listener.waitForSilence(150, 3000);
        desktop.press();
        QThread::msleep(kHoldMs);
        listener.arm(OnsetListener::Clock::now());
        desktop.release();
        const double ms = listener.waitForSound(kHeardWithinMs);
        ++figures->clicks;
        if (ms < 0)
            ++figures->missed;
        else
            figures->ms.push_back(ms);
        QThread::msleep(static_cast<unsigned long>(kClickSoundSeconds * 1000) + 150);
    }
    desktop.close(process, window);
}

} // namespace

void measureClicks(WineDesktop &desktop, OnsetListener &listener, const QString &wav, int rounds,
                   int clicks, ClickFigures *tambrel, ClickFigures *plain)
{
    // Button 101: its group box at (10, 4) in the page, the button at (7, 14)
    // in the box, 70 x 35; its middle.
    const Program ours{
        QStringLiteral("tambrel.exe"), {}, 765, 410, 10 + 7 + 35, 4 + 14 + 17, 2, 1500};
    const Program theirs{QStringLiteral("click_plain.exe"),
                         {WineDesktop::windowsPath(wav)},
                         200,
                         100,
                         100,
                         50,
                         1,
                         1500};
    for (int round = 0; round < rounds && tambrel->error.isEmpty() && plain->error.isEmpty();
         ++round) {
        clickProgram(desktop, listener, ours, clicks, tambrel);
        clickProgram(desktop, listener, theirs, clicks, plain);
    }
}
