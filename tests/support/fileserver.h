#pragma once

#include <QSemaphore>
#include <QString>
#include <QThread>

// A loopback HTTP server of the files below a folder, inside the test's
// process and on a thread of its own, so that it answers while the test's
// thread waits for the downloads. A GET of a file answers it whole with its
// length; anything else, 404. For tests that run where the Python server
// (httpserver.h) cannot be started and read, such as under Wine.
class LoopbackFileServer : public QThread
{
public:
    explicit LoopbackFileServer(const QString &root);
    ~LoopbackFileServer() override;

    // Listens on a free port of 127.0.0.1; false when it could not.
    bool listen();
    // "http://127.0.0.1:<port>", no trailing slash.
    QString baseUrl() const;

protected:
    void run() override;

private:
    const QString root_;
    QSemaphore listening_;
    quint16 port_ = 0;
};
