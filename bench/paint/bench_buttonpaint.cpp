// The paint a click costs before the button reports it: Qt repaints a
// released button synchronously before it emits clicked(), and on Tambrel's
// window that repaint paints every translucent layer behind the button down to
// the window's picture. Times that repaint of sound button 101 and a repaint
// of the whole window, beside one plain button in a bare window.
//
// Run on a display: xvfb-run -a bench_buttonpaint [repaints]
#include "widget.h"

#include <QApplication>
#include <QDir>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// Median and 90th percentile in milliseconds of `rounds` synchronous repaints.
void timeRepaints(const char *what, QWidget *widget, int rounds)
{
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        const auto start = std::chrono::steady_clock::now();
        widget->repaint();
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    std::sort(ms.begin(), ms.end());
    std::printf("%-34s median %6.3f ms   p90 %6.3f ms   (%d repaints)\n", what, ms[ms.size() / 2],
                ms[ms.size() * 9 / 10], rounds);
}

} // namespace

int main(int argc, char *argv[])
{
    const int rounds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 300;
    QApplication application(argc, argv);
    loadStyleSheet(QStringLiteral("://style.qss"));

    // With the sound folder present the window opens on the sound page.
    QDir().mkpath(QCoreApplication::applicationDirPath() + QStringLiteral("/mp3"));
    Widget window;
    window.show();
    QWidget bare;
    bare.setStyleSheet(QStringLiteral("QWidget {}"));
    bare.resize(200, 100);
    QPushButton plain(QStringLiteral("Play"), &bare);
    plain.setGeometry(50, 30, 100, 40);
    bare.show();
    for (int i = 0; i < 50; ++i)
        application.processEvents();

    auto *button = window.findChild<QPushButton *>(QStringLiteral("pushButton_101"));
    if (!button) {
        std::printf("no sound button 101\n");
        return 1;
    }
    timeRepaints("Tambrel, sound button 101", button, rounds);
    timeRepaints("Tambrel, whole window", &window, rounds / 10);
    timeRepaints("one plain button, bare window", &plain, rounds);
    return 0;
}
