#include "monitorsignal.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace monitorsignal {
namespace {
constexpr double kPi = 3.14159265358979323846;
constexpr int kRate = MonitorRecorder::rate;
} // namespace

// Amplitude of `frequency` in samples [from, to) (Goertzel).
double toneAmplitude(const QVector<float> &s, int from, int to, double frequency)
{
    from = qBound(0, from, s.size());
    to = qBound(from, to, s.size());
    const int n = to - from;
    if (n == 0)
        return 0;
    const double w = 2 * kPi * frequency / kRate;
    const double coefficient = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (int i = from; i < to; ++i) {
        const double s0 = s[i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = s1 * s1 + s2 * s2 - coefficient * s1 * s2;
    return 2 * std::sqrt(std::max(power, 0.0)) / n;
}

// Median amplitude of `frequency` over 50 ms pieces of [from, to). A machine
// under load may make the server run dry for a moment, which shifts the
// signal in time; short pieces keep such a jump from cancelling the tone.
// Tones a multiple of 20 Hz (16000 / 800) apart do not leak into each other.
double toneLevel(const QVector<float> &s, int from, int to, double frequency)
{
    constexpr int piece = 800;
    std::vector<double> levels;
    for (int at = from; at + piece <= to; at += piece)
        levels.push_back(toneAmplitude(s, at, at + piece, frequency));
    if (levels.empty())
        return 0;
    std::nth_element(levels.begin(), levels.begin() + levels.size() / 2, levels.end());
    return levels[levels.size() / 2];
}

double rms(const QVector<float> &s, int from, int to)
{
    double sum = 0;
    for (int i = from; i < to; ++i)
        sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / (to - from)) : 0;
}

// Where the recording is not silent, in 2.5 ms windows.
Sounding sounding(const QVector<float> &s, double threshold)
{
    Sounding result;
    int windows = 0;
    int lastWindow = -1;
    for (int w = 0; (w + 1) * kWindow <= s.size(); ++w) {
        if (rms(s, w * kWindow, (w + 1) * kWindow) < threshold)
            continue;
        ++windows;
        if (result.first < 0)
            result.first = double(w) * kWindow / kRate;
        if (lastWindow >= 0)
            result.longestGap =
                std::max(result.longestGap, double(w - lastWindow - 1) * kWindow / kRate);
        lastWindow = w;
    }
    result.seconds = double(windows) * kWindow / kRate;
    if (lastWindow >= 0)
        result.last = double(lastWindow + 1) * kWindow / kRate;
    return result;
}

} // namespace monitorsignal
