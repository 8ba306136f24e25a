#include "boardpresser.h"

#include "boardactions.h"

BoardPresser::BoardPresser(QWidget *board, QObject *parent) : QObject(parent), board_(board) {}

bool BoardPresser::post(const BoardAction &action)
{
    if (pending_.fetch_add(1) >= kMaxPending) {
        pending_.fetch_sub(1);
        return false;
    }
    // Actions live as long as the program; only their address crosses over.
    const BoardAction *pressed = &action;
    QMetaObject::invokeMethod(
        this,
        [this, pressed] {
            pending_.fetch_sub(1);
            if (board_)
                press(board_, *pressed);
        },
        Qt::QueuedConnection);
    return true;
}
