/*
 * Answers HTTP GETs for files below root_ from a thread with its own event loop. listen() starts
 * the thread and blocks on a semaphore until run() has tried to bind, so port_ is settled before
 * baseUrl() reads it. Each connection carries one request and is closed after the answer.
 */
#include "fileserver.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

LoopbackFileServer::LoopbackFileServer(const QString &root) : root_(QDir::cleanPath(root)) {}

LoopbackFileServer::~LoopbackFileServer()
{
    quit();
    // run() uses root_ and port_, so the thread must end before the members go.
    wait();
}

bool LoopbackFileServer::listen()
{
    start();
    listening_.acquire();
    return port_ != 0;
}

QString LoopbackFileServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(port_);
}

// The file a request line names below root, or nothing for any other request.
static QString requestedFile(const QString &root, const QByteArray &requestLine)
{
    const QList<QByteArray> parts = requestLine.split(' ');
    if (parts.size() != 3 || parts[0] != "GET")
        return QString();
    const QString path = QUrl::fromPercentEncoding(parts[1].split('?').first());
    const QString file = QDir::cleanPath(root + QLatin1Char('/') + path);
    // Checked after decoding and cleaning, when ".." is resolved. The trailing slash matters: with
    // root /tmp/a, "/../ab/x" becomes /tmp/ab/x, which "/tmp/a" alone would match.
    if (!file.startsWith(root + QLatin1Char('/')) || !QFileInfo(file).isFile())
        return QString();
    return file;
}

static void answer(QTcpSocket *socket, const QString &root)
{
    // Peeking leaves a partial head in the socket, to be looked at again on the next readyRead.
    const QByteArray head = socket->peek(8192);
    if (!head.contains("\r\n\r\n"))
        return;
    socket->readAll();
    QFile file(requestedFile(root, head.left(head.indexOf("\r\n"))));
    if (!file.fileName().isEmpty() && file.open(QIODevice::ReadOnly)) {
        const QByteArray body = file.readAll();
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                      "Connection: close\r\nContent-Length: " +
                      QByteArray::number(body.size()) + "\r\n\r\n" + body);
    } else {
        socket->write("HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    }
    // Closes only after the pending bytes are written.
    socket->disconnectFromHost();
}

void LoopbackFileServer::run()
{
    // Created here, not as a member, so that it belongs to this thread and its signals are handled
    // by exec() below.
    QTcpServer server;
    if (server.listen(QHostAddress::LocalHost))
        port_ = server.serverPort();
    // Released on failure too, or listen() would block forever.
    listening_.release();
    if (port_ == 0)
        return;
    QObject::connect(&server, &QTcpServer::newConnection, &server, [this, &server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            QObject::connect(socket, &QTcpSocket::readyRead, socket,
                             [this, socket] { answer(socket, root_); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
    exec();
}
