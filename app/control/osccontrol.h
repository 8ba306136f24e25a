#pragma once

#include <QHostAddress>

#include <memory>
#include <vector>

class BoardPresser;
class QUdpSocket;

// The control's OSC side: UDP sockets on loopback addresses, read in the
// board's thread a few datagrams at a time, so that a flood waits in the
// system's socket buffer rather than holding the board up. Packets that ask
// for no action (oscmessage.h) are dropped unanswered, as OSC has no replies.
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
    ~OscControl();

    Bind listen(const QHostAddress &address);

private:
    void drain(QUdpSocket &socket);

    BoardPresser &presser_;
    const quint16 port_;
    std::vector<std::unique_ptr<QUdpSocket>> sockets_;
};
