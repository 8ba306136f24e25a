#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <atomic>

struct BoardAction;

// Hands presses from the control's threads to the board's thread. A flood of
// requests may not pile up clicks without end: beyond kMaxPending presses not
// yet done, more are refused until the board has caught up.
class BoardPresser : public QObject
{
public:
    static constexpr int kMaxPending = 64;

    // Lives in the board's thread.
    explicit BoardPresser(QWidget *board, QObject *parent = nullptr);

    // From any thread: queues a click of the action's button, as a mouse click
    // would come. False, and nothing queued, when too many are waiting.
    bool post(const BoardAction &action);

private:
    QPointer<QWidget> board_; // used in the board's thread only
    std::atomic<int> pending_{0};
};
