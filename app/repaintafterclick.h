#pragma once

#include <QObject>

// Lets a button's click act before the button repaints itself.
//
// QAbstractButton repaints a released button synchronously and only then
// emits clicked(). Over the window's picture and translucent style sheet that
// repaint is most of what stands between a click and its sound. Installed on
// a button, this filter turns the button's updates off while it handles the
// release and back on from the event loop, which repaints it: the same
// pixels, drawn a moment after the click has been handled.
class RepaintAfterClick : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};
