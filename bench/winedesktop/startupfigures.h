// Start to first paint under Wine: tambrel.exe beside startup_window.exe, a
// bare Qt window of the same size, started in turn on the same desktop.
#pragma once

#include <QString>

#include <vector>

class WineDesktop;

struct StartupFigures
{
    std::vector<double> tambrelMs, windowMs;
    QString error; // empty when measured
};

// `rounds` starts of each, after one start of each that is not timed and
// keeps what its window shows once settled: a timed start has painted when
// its window shows that.
StartupFigures measureStartup(WineDesktop &desktop, int rounds);
