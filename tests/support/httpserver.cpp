/*
 * Runs the test HTTP script as a child process and learns its port from the first line it prints.
 * The constructor only stores settings, so start() has to succeed before baseUrl() names a usable
 * port. The script writes its requests to a file in a temporary folder, which requests() reads
 * afresh on each call.
 */
#include "httpserver.h"

#include <QDeadlineTimer>
#include <QFile>

TestHttpServer::TestHttpServer(const QString &root, quint16 port) : root(root), requestedPort(port)
{
    // Errors from the script appear in the test's own output, while standard output stays readable
    // for the ready line.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
}

TestHttpServer::~TestHttpServer()
{
    stop();
}

bool TestHttpServer::start()
{
    if (!logDir.isValid()) {
        error = QStringLiteral("no temporary folder for the request log");
        return false;
    }
    process.start(QStringLiteral(TESTHTTPD_PYTHON),
                  {QStringLiteral(TESTHTTPD_SCRIPT), QStringLiteral("--root"), root,
                   QStringLiteral("--log"), logPath(), QStringLiteral("--port"),
                   QString::number(requestedPort)});
    if (!process.waitForStarted(10000)) {
        error = QStringLiteral("python3 did not start: ") + process.errorString();
        return false;
    }
    const QDeadlineTimer deadline(10000);
    while (!process.canReadLine()) {
        // A partial line loops again with what is left of the ten seconds; a child that exits ends
        // the wait early.
        if (deadline.hasExpired() || !process.waitForReadyRead(int(deadline.remainingTime()))) {
            error = QStringLiteral("the server did not report ready");
            stop();
            return false;
        }
    }
    const QByteArray line = process.readLine().trimmed();
    bool ok = false;
    // "READY 40123" gives port 40123; without a valid number ok stays false.
    if (line.startsWith("READY "))
        boundPort = quint16(line.mid(6).toUInt(&ok));
    if (!ok) {
        error = QStringLiteral("unexpected first line from the server: ") + QString::fromUtf8(line);
        stop();
        return false;
    }
    return true;
}

void TestHttpServer::stop()
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
}

QString TestHttpServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:") + QString::number(boundPort);
}

QString TestHttpServer::logPath() const
{
    return logDir.filePath(QStringLiteral("requests.log"));
}

QStringList TestHttpServer::requests() const
{
    QFile log(logPath());
    // No log file yet counts as no requests.
    if (!log.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}
