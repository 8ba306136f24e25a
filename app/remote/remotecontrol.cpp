#include "remotecontrol.h"

#include "boardservice.h"
#include "globalshortcuts.h"

#include <QWidget>

void exposeBoard(QWidget *board, const QDBusConnection &bus)
{
    if (!bus.isConnected())
        return;
    auto *service = new BoardService(board, board);
    service->publish(bus);
    auto *shortcuts = new GlobalShortcuts(board, bus, board);
    shortcuts->start();
}
