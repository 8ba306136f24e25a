/*
 * Calls the board over a private session bus connection and waits for answers without blocking the
 * thread. Every wait goes through an event loop, because the board may live in the same thread and
 * could not answer a blocked one. call() builds its request with message() and hands it to send(),
 * which owner() uses too; waitForOwner() repeats owner().
 */
#include "busclient.h"

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

namespace {
// Numbers the connections. Qt returns the existing connection for a name already in use, so two
// clients with one name would share it.
int clientCount = 0;
}

BusClient::BusClient()
    : connectionName_(QStringLiteral("busclient%1").arg(++clientCount)),
      bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_))
{}

// Qt keeps a named connection registered until it is told to drop it; it closes once bus_ is gone
// too.
BusClient::~BusClient()
{
    QDBusConnection::disconnectFromBus(connectionName_);
}

QDBusMessage BusClient::message(const QString &method, const QVariantList &arguments,
                                const QString &destination) const
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        destination.isEmpty() ? QStringLiteral("com.vexlow.Tambrel") : destination,
        QStringLiteral("/com/vexlow/Tambrel"), QStringLiteral("com.vexlow.Tambrel.Board"), method);
    call.setArguments(arguments);
    return call;
}

QDBusMessage BusClient::call(const QString &method, const QVariantList &arguments,
                             const QString &destination, int timeoutMs)
{
    return send(message(method, arguments, destination), timeoutMs);
}

QDBusMessage BusClient::send(const QDBusMessage &message, int timeoutMs)
{
    QDBusPendingCallWatcher watcher(bus_.asyncCall(message, timeoutMs));
    if (!watcher.isFinished()) {
        QEventLoop loop;
        QObject::connect(&watcher, &QDBusPendingCallWatcher::finished, &loop, &QEventLoop::quit);
        // A backstop one second past the call's own timeout, 11 seconds for the default 10. A call
        // that merely times out thus normally ends with an error reply rather than an invalid
        // message.
        QTimer::singleShot(timeoutMs + 1000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return watcher.isFinished() ? watcher.reply() : QDBusMessage();
}

QString BusClient::owner(const QString &name)
{
    const QDBusMessage reply =
        send(QDBusMessage::createMethodCall(
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                 QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetNameOwner"))
             << name);
    // The bus answers with an error when nobody owns the name, which becomes an empty string here.
    return reply.type() == QDBusMessage::ReplyMessage ? reply.arguments().value(0).toString()
                                                      : QString();
}

QString BusClient::waitForOwner(const QString &name, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    QString found = owner(name);
    // The name is asked for at least once, even with a timeout of 0, and then again after pauses
    // of 20 ms.
    while (found.isEmpty() && !deadline.hasExpired()) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
        found = owner(name);
    }
    return found;
}
