/*
 * Puts the board on the user's session bus through exposeBoard().
 */
#include "desktop.h"

#include "remotecontrol.h"

#include <QDBusConnection>

void joinDesktop(QWidget *board)
{
    exposeBoard(board, QDBusConnection::sessionBus());
}
