#pragma once

#include <QDBusConnection>
#include <QDBusMessage>
#include <QString>
#include <QVariantList>

// A caller of the board on the session bus, on a connection of its own. The
// board answers from this thread, so every wait runs the event loop.
class BusClient
{
public:
    BusClient();
    ~BusClient();
    BusClient(const BusClient &) = delete;
    BusClient &operator=(const BusClient &) = delete;

    QDBusConnection connection() const { return bus_; }

    // Calls `method` of com.vexlow.Tambrel.Board at `destination` (the board's
    // bus name by default) and waits up to `timeoutMs` for the answer; an
    // invalid message when none came.
    QDBusMessage call(const QString &method, const QVariantList &arguments = {},
                      const QString &destination = QString(), int timeoutMs = 10000);
    // The same message, sent without waiting.
    QDBusMessage message(const QString &method, const QVariantList &arguments = {},
                         const QString &destination = QString()) const;
    // Sends `message` and waits up to `timeoutMs` for the answer.
    QDBusMessage send(const QDBusMessage &message, int timeoutMs = 10000);

    // The unique name that owns `name` on the bus; empty when none does.
    QString owner(const QString &name = QStringLiteral("com.vexlow.Tambrel"));
    // Waits up to `timeoutMs` until `name` has an owner; that owner or empty.
    QString waitForOwner(const QString &name = QStringLiteral("com.vexlow.Tambrel"),
                         int timeoutMs = 5000);

private:
    QString connectionName_;
    QDBusConnection bus_;
};
