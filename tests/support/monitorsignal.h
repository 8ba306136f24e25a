// What a recording of a sink's monitor (MonitorRecorder: 16 kHz mono) holds:
// the level of a tone, and where it is not silent.
#pragma once

#include "pulseserver.h"

#include <QVector>

namespace monitorsignal {

// Amplitude of `frequency` in samples [from, to) (Goertzel).
double toneAmplitude(const QVector<float> &s, int from, int to, double frequency);
// Median amplitude of `frequency` over 50 ms pieces of [from, to). A machine
// under load may make the server run dry for a moment, which shifts the
// signal in time; short pieces keep such a jump from cancelling the tone.
// Tones a multiple of 20 Hz (16000 / 800) apart do not leak into each other.
double toneLevel(const QVector<float> &s, int from, int to, double frequency);
double rms(const QVector<float> &s, int from, int to);

constexpr int kWindow = MonitorRecorder::rate / 400; // 2.5 ms

struct Sounding
{
    double seconds = 0; // total time with sound
    double first = -1;  // start of the first window with sound
    double last = -1;   // end of the last one
    double longestGap = 0;
};

// Where the recording is not silent, in 2.5 ms windows.
Sounding sounding(const QVector<float> &s, double threshold = 0.02);

} // namespace monitorsignal
