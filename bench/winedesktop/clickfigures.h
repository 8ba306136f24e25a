// Click to sound under Wine: an XTest click on tambrel.exe's first sound
// button beside one on click_plain.exe's button, both playing the same WAV
// file, to its arrival at devA's monitor.
#pragma once

#include <QString>

#include <vector>

class WineDesktop;

// The length of the sound the buttons play.
constexpr double kClickSoundSeconds = 0.2;

namespace benchsupport {
class OnsetListener;
}

struct ClickFigures
{
    std::vector<double> ms;
    int clicks = 0;
    int missed = 0;
    std::vector<double> windowsMs; // from each start until all its windows were there
    QString error;                 // empty when measured
};

// `rounds` rounds that start each program in turn and click it `clicks`
// times; `wav` is the sound, which tambrel.exe has as button 101's file.
void measureClicks(WineDesktop &desktop, benchsupport::OnsetListener &listener, const QString &wav,
                   int rounds, int clicks, ClickFigures *tambrel, ClickFigures *plain);
