#include "osccontrol.h"

#include "boardpresser.h"
#include "oscmessage.h"

#include <QNetworkDatagram>
#include <QTimer>
#include <QUdpSocket>

namespace {

// Datagrams read before the board's other events get their turn.
constexpr int kDatagramsPerTurn = 32;

} // namespace

OscControl::OscControl(BoardPresser &presser, quint16 port) : presser_(presser), port_(port) {}

OscControl::~OscControl() = default;

OscControl::Bind OscControl::listen(const QHostAddress &address)
{
    auto socket = std::make_unique<QUdpSocket>();
    // Not shared: a second board must fail to bind, not split the packets.
    if (!socket->bind(address, port_, QAbstractSocket::DontShareAddress))
        return socket->error() == QAbstractSocket::AddressInUseError ? Bind::Taken
                                                                     : Bind::NoSuchAddress;
    QUdpSocket *bound = socket.get();
    QObject::connect(bound, &QUdpSocket::readyRead, bound, [this, bound] { drain(*bound); });
    sockets_.push_back(std::move(socket));
    return Bind::Bound;
}

void OscControl::drain(QUdpSocket &socket)
{
    for (int i = 0; i < kDatagramsPerTurn && socket.hasPendingDatagrams(); ++i) {
        const QByteArray packet = socket.receiveDatagram().data();
        if (const BoardAction *action = oscAction(packet.constData(), size_t(packet.size())))
            presser_.post(*action);
    }
    // The rest on the next turn of the event loop.
    if (socket.hasPendingDatagrams())
        QTimer::singleShot(0, &socket, [this, &socket] { drain(socket); });
}
