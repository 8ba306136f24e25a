#pragma once

#include <QByteArray>
#include <QObject>

#include <vector>

class BoardPresser;
struct MHD_Connection;
struct MHD_Daemon;

// The control's HTTP side: one server per loopback address, each on a thread
// of the HTTP library's own, answering by answerRequest() (controlrequest.h).
// Its threads press nothing themselves; they hand actions to the presser and
// answer 503 when it is full.
class HttpControl : public QObject
{
    Q_OBJECT

public:
    // Bounds on what one client may hold.
    static constexpr unsigned kMaxConnections = 32;
    static constexpr unsigned kIdleTimeoutSeconds = 5;   // no byte for this long: closed
    static constexpr size_t kMemoryPerConnection = 8192; // request headers beyond: 431

    HttpControl(BoardPresser &presser, quint16 port, QObject *parent = nullptr);
    // Stops every server; no request is answered after it returns.
    ~HttpControl() override;

    // Starts a server on 127.0.0.1, or on ::1. False when the address cannot
    // be bound (taken, or no such address on this machine).
    bool listenIPv4();
    bool listenIPv6();

signals:
    // Each answer's status as it is sent, from a server thread.
    void answered(int status);

private:
    bool start(bool ipv6);
    // One call of the library's request handler: true to go on with the
    // connection, false to close it.
    bool handle(MHD_Connection *connection, const char *url, const char *method, size_t *uploadSize,
                void **context);
    friend struct HttpControlCallbacks;

    BoardPresser &presser_;
    const quint16 port_;
    const QByteArray catalogue_;        // read by the server threads, never written
    std::vector<MHD_Daemon *> daemons_; // the GUI thread's only
};
