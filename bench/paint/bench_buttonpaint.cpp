// The paint a click costs before the button reports it: Qt repaints a
// released button synchronously before it emits clicked(), and on Tambrel's
// window that repaint paints every translucent layer behind the button down to
// the window's picture. Times that repaint of sound button 101 and a repaint
// of the whole window, beside the same window stretching its picture at every
// paint, and one plain button in a bare window.
//
// Run on a display: xvfb-run -a bench_buttonpaint [repaints]
#include "widget.h"

#include <QApplication>
#include <QDir>
#include <QPainter>
#include <QPushButton>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

// The main window loading and stretching its picture at every paint.
class StretchingEachPaint : public Widget
{
protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.drawPixmap(0, 0, width(), height(), QPixmap(QStringLiteral("://1.jpg")));
    }
};

std::vector<double> sorted(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return ms;
}

void printRow(const char *what, const std::vector<double> &ms)
{
    const std::vector<double> s = sorted(ms);
    std::printf("%-34s median %6.3f ms   p90 %6.3f ms   (%d repaints)\n", what, s[s.size() / 2],
                s[s.size() * 9 / 10], int(s.size()));
}

double repaintMs(QWidget *widget)
{
    const auto start = std::chrono::steady_clock::now();
    widget->repaint();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

// Synchronous repaints of `first` and `second` in turn, so that whatever else
// the machine does falls on both alike.
void compareRepaints(const char *what, QWidget *first, const char *otherWhat, QWidget *second,
                     int rounds)
{
    std::vector<double> a, b;
    for (int i = 0; i < rounds; ++i) {
        a.push_back(repaintMs(first));
        b.push_back(repaintMs(second));
    }
    printRow(what, a);
    printRow(otherWhat, b);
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
    StretchingEachPaint stretching;
    stretching.show();
    QWidget bare;
    bare.setStyleSheet(QStringLiteral("QWidget {}"));
    bare.resize(200, 100);
    QPushButton plain(QStringLiteral("Play"), &bare);
    plain.setGeometry(50, 30, 100, 40);
    bare.show();
    for (int i = 0; i < 50; ++i)
        application.processEvents();

    const QString button = QStringLiteral("pushButton_101");
    auto *kept = window.findChild<QPushButton *>(button);
    auto *stretched = stretching.findChild<QPushButton *>(button);
    if (!kept || !stretched) {
        std::printf("no sound button 101\n");
        return 1;
    }
    compareRepaints("Tambrel, sound button 101", kept, "  stretching at every paint", stretched,
                    rounds);
    compareRepaints("Tambrel, whole window", &window, "  stretching at every paint", &stretching,
                    rounds / 10);
    std::vector<double> plainMs;
    for (int i = 0; i < rounds; ++i)
        plainMs.push_back(repaintMs(&plain));
    printRow("one plain button, bare window", plainMs);
    return 0;
}
