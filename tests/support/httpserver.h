#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

// A loopback HTTP server for tests (testhttpd.py in a child process): serves
// a directory, logs every request, and answers the hostile paths under
// /_hostile/ that the script describes.
class TestHttpServer
{
public:
    // Serves root on 127.0.0.1; port 0 picks a free one.
    explicit TestHttpServer(const QString &root, quint16 port = 0);
    ~TestHttpServer();

    TestHttpServer(const TestHttpServer &) = delete;
    TestHttpServer &operator=(const TestHttpServer &) = delete;

    // Starts the server and waits until it accepts connections. On failure
    // returns false and tells why in errorString().
    bool start();
    void stop();

    QString errorString() const { return error; }
    quint16 port() const { return boundPort; }
    // "http://127.0.0.1:<port>", no trailing slash.
    QString baseUrl() const;
    // Path of the request log: one line "<method> <request target>" per request.
    QString logPath() const;
    // The request log so far, one entry per request.
    QStringList requests() const;

private:
    QString root;
    quint16 requestedPort;
    quint16 boundPort = 0;
    QTemporaryDir logDir;
    QProcess process;
    QString error;
};
