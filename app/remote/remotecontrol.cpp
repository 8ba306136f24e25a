#include "remotecontrol.h"

#include "boardservice.h"
#include "globalshortcuts.h"

#include <QWidget>

void exposeBoard(QWidget *board, const QDBusConnection &bus)
{
    if (!bus.isConnected())
        return;
    auto *service = new BoardService(board, board);
    auto *shortcuts = new GlobalShortcuts(board, bus, board);
    // Only the board that owns the name binds shortcuts, so that a second
    // board started beside it does not play every key a second time.
    QObject::connect(service, &BoardService::nameOwned, shortcuts, &GlobalShortcuts::start);
    service->publish(bus);
}
