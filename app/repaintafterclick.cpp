#include "repaintafterclick.h"

#include <QEvent>
#include <QWidget>

bool RepaintAfterClick::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::MouseButtonRelease || !watched->isWidgetType())
        return false;
    auto *button = static_cast<QWidget *>(watched);
    if (button->updatesEnabled()) {
        button->setUpdatesEnabled(false);
        // Turning updates back on schedules a repaint of the whole button.
        QMetaObject::invokeMethod(
            button, [button] { button->setUpdatesEnabled(true); }, Qt::QueuedConnection);
    }
    return false;
}
