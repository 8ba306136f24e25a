#pragma once

#include <QHostAddress>
#include <QThread>

class BoardPresser;
class OscReceiver;

// The control's OSC side: UDP sockets on loopback addresses, read on a thread
// of their own so that a flood of datagrams costs the board's thread nothing
// but the presses, which go through the presser. Packets that ask for no
// action (oscmessage.h) are dropped unanswered, as OSC has no replies.
class OscControl
{
public:
    enum class Bind
    {
        Bound,
        Taken,
        NoSuchAddress
    };

    OscControl(BoardPresser &presser, quint16 port);
    // Closes the sockets; nothing is posted after it returns.
    ~OscControl();

    Bind listen(const QHostAddress &address);

private:
    QThread thread_;
    OscReceiver *receiver_; // lives in thread_, deleted there when it ends
    const quint16 port_;
};
