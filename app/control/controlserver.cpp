/*
 * Runs the OSC and HTTP sides on one port with a shared presser, and brings them up together or
 * not at all. listen() first closes what was open, binds both on IPv4, then tries IPv6, and a
 * failure there undoes the IPv4 part too unless ::1 is absent.
 */
#include "controlserver.h"

#include "boardpresser.h"
#include "httpcontrol.h"
#include "osccontrol.h"
#include "settings.h"

#include <QHostAddress>
#include <QWidget>

ControlServer::ControlServer(QWidget *board, QObject *parent)
    : QObject(parent), presser_(std::make_unique<BoardPresser>(board))
{}

ControlServer::~ControlServer()
{
    close();
}

bool ControlServer::listen(quint16 port)
{
    close();
    if (port == 0)
        return false;
    osc_ = std::make_unique<OscControl>(*presser_, port);
    http_ = std::make_unique<HttpControl>(*presser_, port);
    // Passed on in the server's thread: no event for each answer when no one
    // listens.
    connect(http_.get(), &HttpControl::answered, this, &ControlServer::answered,
            Qt::DirectConnection);
    bool bound =
        osc_->listen(QHostAddress::LocalHost) == OscControl::Bind::Bound && http_->listenIPv4();
    if (bound) {
        // A machine without IPv6 on loopback is served on 127.0.0.1 alone.
        const OscControl::Bind ipv6 = osc_->listen(QHostAddress::LocalHostIPv6);
        // OSC goes first because its result tells a missing address from a taken one; listenIPv6()
        // returns just a bool.
        bound = ipv6 == OscControl::Bind::NoSuchAddress ||
                (ipv6 == OscControl::Bind::Bound && http_->listenIPv6());
    }
    if (!bound)
        close();
    return bound;
}

void ControlServer::close()
{
    // This stops the server threads, so none can post or emit answered() afterwards.
    http_.reset();
    osc_.reset();
}

void startControl(QWidget *board)
{
    auto *server = new ControlServer(board, board);
    if (!server->listen(settings::controlPort()))
        delete server;
}
