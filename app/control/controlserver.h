#pragma once

#include <QObject>

#include <memory>

class BoardPresser;
class HttpControl;
class OscControl;
class QWidget;

// The board pressed from outside over HTTP and OSC on one loopback port,
// 127.0.0.1 and, where the machine has it, ::1; never another address. All or
// nothing: when any of these cannot be bound (a second board, a taken port)
// the board runs without the control, silently.
class ControlServer : public QObject
{
    Q_OBJECT

public:
    explicit ControlServer(QWidget *board, QObject *parent = nullptr);
    ~ControlServer() override;

    // False, and nothing listening, when the port is 0 or cannot be had.
    bool listen(quint16 port);
    bool isListening() const { return http_ != nullptr; }

signals:
    // Each HTTP answer's status as it is sent, in a server thread.
    void answered(int status);

private:
    void close();

    std::unique_ptr<BoardPresser> presser_;
    // Closed before the presser they post to goes.
    std::unique_ptr<OscControl> osc_;
    std::unique_ptr<HttpControl> http_;
};

// Starts the control for `board` on the configured port (settings.h); the
// server is a child of `board`.
void startControl(QWidget *board);
