// A private X server and the windows of a program on it, for the benchmarks
// that click a program from outside with XTest.
#pragma once

#include <QProcess>
#include <QString>

// Xlib's own name; its header's macros would break Qt's included after it.
typedef struct _XDisplay Display;

namespace benchsupport {

// Starts Xvfb on the first free display from :90; the display name, or empty.
QString startXvfb(QProcess &xvfb);

// Starts Xvfb, points DISPLAY at it (for xdotool and the programs started
// after) and opens it, with XTest to click. Null, and the reason printed, when
// that cannot be had.
Display *openClickableDisplay(QProcess &xvfb);

// Waits up to 30 s for the fixed-size window of `program` that does not stay
// above the others, lets it settle for `settleMs`, moves the program's other
// windows aside (Tambrel's web panel) so that a click lands on it, raises it
// and puts the pointer at (x, y) in it. False when no such window came or the
// program ended.
bool pointInFixedWindow(Display *display, const QProcess &program, int settleMs, int x, int y);

} // namespace benchsupport
