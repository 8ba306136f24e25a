#pragma once

#include <QDBusConnection>

class QWidget;

// Makes `board` reachable on `bus`: the D-Bus interface under the name
// com.vexlow.Tambrel and, once that name is ours, the global shortcuts portal.
// Returns at once and does nothing when the bus is not connected. Its objects
// are children of `board`.
void exposeBoard(QWidget *board, const QDBusConnection &bus);
