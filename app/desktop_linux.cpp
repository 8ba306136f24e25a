#include "desktop.h"

#include "remotecontrol.h"

#include <QDBusConnection>
#include <QGuiApplication>

void joinDesktop(QWidget *board)
{
    // Lets the desktop match the window to its entry and icon (Wayland's app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("com.vexlow.Tambrel"));
    exposeBoard(board, QDBusConnection::sessionBus());
}
