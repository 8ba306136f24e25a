#include "osccontrol.h"

#include "boardpresser.h"
#include "oscmessage.h"

#include <QNetworkDatagram>
#include <QUdpSocket>

class OscReceiver : public QObject
{
public:
    explicit OscReceiver(BoardPresser &presser) : presser_(presser) {}

    OscControl::Bind bind(const QHostAddress &address, quint16 port)
    {
        auto *socket = new QUdpSocket(this);
        // Not shared: a second board must fail to bind, not split the packets.
        if (!socket->bind(address, port, QAbstractSocket::DontShareAddress)) {
            const QAbstractSocket::SocketError error = socket->error();
            delete socket;
            return error == QAbstractSocket::AddressInUseError ? OscControl::Bind::Taken
                                                               : OscControl::Bind::NoSuchAddress;
        }
        connect(socket, &QUdpSocket::readyRead, this, [this, socket] { drain(*socket); });
        return OscControl::Bind::Bound;
    }

private:
    void drain(QUdpSocket &socket)
    {
        while (socket.hasPendingDatagrams()) {
            const QByteArray packet = socket.receiveDatagram().data();
            if (const BoardAction *action = oscAction(packet.constData(), size_t(packet.size())))
                presser_.post(*action);
        }
    }

    BoardPresser &presser_;
};

OscControl::OscControl(BoardPresser &presser, quint16 port)
    : receiver_(new OscReceiver(presser)), port_(port)
{
    receiver_->moveToThread(&thread_);
    QObject::connect(&thread_, &QThread::finished, receiver_, &QObject::deleteLater);
    thread_.start();
}

OscControl::~OscControl()
{
    thread_.quit();
    thread_.wait();
}

OscControl::Bind OscControl::listen(const QHostAddress &address)
{
    Bind result = Bind::NoSuchAddress;
    // Sockets belong to the thread that reads them, so they are made there.
    QMetaObject::invokeMethod(
        receiver_, [&] { result = receiver_->bind(address, port_); }, Qt::BlockingQueuedConnection);
    return result;
}
