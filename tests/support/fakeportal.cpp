/*
 * Plays the desktop's global shortcuts portal on the session bus, over a connection of its own.
 * Calls arrive in handleMessage(), which logs those it recognises, keeps their arguments for the
 * test to inspect and leaves the two-step answer, a reply and then a signal, to respond(). The
 * session path made for CreateSession is the one activate() uses by default. Clients can reach it
 * only after start() has succeeded, which needs the portal's name to be free on that bus.
 */
#include "fakeportal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>

namespace {

const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
// Gives each instance its own connection name; for a name already in use, connectToBus() would
// hand back the existing connection.
int connectionCount = 0;

// The sender's part of request and session paths: ":1.42" gives "1_42".
QString senderPart(const QString &sender)
{
    return sender.mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
}

} // namespace

FakePortal::FakePortal()
    : connectionName_(QStringLiteral("fakeportal%1").arg(++connectionCount)),
      bus_(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName_))
{}

FakePortal::~FakePortal()
{
    // The registration holds a pointer to this object, so it goes first.
    bus_.unregisterObject(portalPath);
    QDBusConnection::disconnectFromBus(connectionName_);
}

bool FakePortal::start()
{
    // The object is registered before the name, so a client that sees the name appear finds
    // something answering there.
    return bus_.isConnected() && bus_.registerVirtualObject(portalPath, this) &&
           bus_.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

QString FakePortal::introspect(const QString &) const
{
    return QString();
}

// Returns true on every path, because each call is answered here or left unanswered on purpose.
// Signatures are compared before arguments.at(), which guarantees that the arguments exist.
bool FakePortal::handleMessage(const QDBusMessage &message, const QDBusConnection &)
{
    const QString interface = message.interface();
    const QString member = message.member();
    const QVariantList arguments = message.arguments();

    // With `hasRegistry` off, the call falls through to the unknown-method error, as on a desktop
    // without that interface.
    if (interface == QLatin1String("org.freedesktop.host.portal.Registry") && hasRegistry &&
        member == QLatin1String("Register") && message.signature() == QLatin1String("sa{sv}")) {
        calls << QStringLiteral("Register ") + arguments.at(0).toString();
        bus_.send(message.createReply());
        return true;
    }
    if (interface == QLatin1String("org.freedesktop.DBus.Properties") &&
        member == QLatin1String("Get") && message.signature() == QLatin1String("ss")) {
        calls << QStringLiteral("Get %1 %2")
                     .arg(arguments.at(0).toString(), arguments.at(1).toString());
        // An invalid `version` acts as a portal that lacks the property. Get returns a variant,
        // hence the QDBusVariant around the value.
        if (arguments.at(0).toString() == shortcutsInterface && version.isValid())
            bus_.send(message.createReply(QVariant::fromValue(QDBusVariant(version))));
        else
            bus_.send(
                message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                         QStringLiteral("No such property")));
        return true;
    }
    if (interface != shortcutsInterface) {
        bus_.send(
            message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod"),
                                     QStringLiteral("No such method")));
        return true;
    }
    if (member == QLatin1String("CreateSession") && message.signature() == QLatin1String("a{sv}")) {
        calls << QStringLiteral("CreateSession");
        sessionOptions = qdbus_cast<QVariantMap>(arguments.at(0));
        // A caller ":1.42" with the token "t1" gets
        // /org/freedesktop/portal/desktop/session/1_42/t1.
        createdSession = portalPath + QStringLiteral("/session/") + senderPart(message.service()) +
                         QLatin1Char('/') +
                         sessionOptions.value(QStringLiteral("session_handle_token")).toString();
        respond(message, sessionAnswer,
                sessionOptions.value(QStringLiteral("handle_token")).toString(),
                {{QStringLiteral("session_handle"), createdSession}});
        return true;
    }
    if (member == QLatin1String("BindShortcuts") &&
        message.signature() == QLatin1String("oa(sa{sv})sa{sv}")) {
        calls << QStringLiteral("BindShortcuts");
        // Recorded without comparing it to `createdSession`; that is left to the test.
        boundSession = arguments.at(0).value<QDBusObjectPath>().path();
        shortcuts.clear();
        // The list arrives undecoded and is read by hand. Each begin needs its matching end, or
        // the reads that follow go astray.
        const QDBusArgument list = arguments.at(1).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            Shortcut shortcut;
            list.beginStructure();
            list >> shortcut.id >> shortcut.options;
            list.endStructure();
            shortcuts.append(shortcut);
        }
        list.endArray();
        parentWindow = arguments.at(2).toString();
        bindOptions = qdbus_cast<QVariantMap>(arguments.at(3));
        respond(message, bindAnswer, bindOptions.value(QStringLiteral("handle_token")).toString(),
                {});
        return true;
    }
    // Also reached by the two known methods when their signature differs, so the log shows what
    // was really sent.
    calls << QStringLiteral("unexpected %1 (%2)").arg(member, message.signature());
    bus_.send(message.createErrorReply(QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                                       QStringLiteral("Unexpected call")));
    return true;
}

void FakePortal::respond(const QDBusMessage &call, Answer answer, const QString &token,
                         const QVariantMap &results)
{
    // Mute sends nothing, so the caller waits for its own timeout; Silent, below, sends the
    // request path but never the outcome.
    if (answer == Answer::Mute)
        return;
    requestPath = portalPath + QStringLiteral("/request/") + senderPart(call.service()) +
                  QLatin1Char('/') + token;
    // The reply goes out before the signal, so the caller knows the request path by the time the
    // Response arrives on it.
    bus_.send(call.createReply(QVariant::fromValue(QDBusObjectPath(requestPath))));
    if (answer == Answer::Silent)
        return;
    QDBusMessage response = QDBusMessage::createTargetedSignal(
        call.service(), requestPath, QStringLiteral("org.freedesktop.portal.Request"),
        QStringLiteral("Response"));
    // Malformed sends the test's own arguments in place of the usual code and results.
    if (answer == Answer::Malformed)
        response.setArguments(malformedResponse);
    else
        response << (answer == Answer::Accept ? 0u : refusalCode) << results;
    bus_.send(response);
}

void FakePortal::activate(const QString &id, const QString &session)
{
    // The types decide the D-Bus signature: without quint64 the timestamp would go out as a 32-bit
    // integer.
    emitActivated(
        {QVariant::fromValue(QDBusObjectPath(session.isEmpty() ? createdSession : session)), id,
         quint64(12345), QVariantMap()});
}

// Broadcast rather than sent to one client, and with the arguments unchecked, so a test can also
// emit a signal of the wrong shape.
void FakePortal::emitActivated(const QVariantList &arguments)
{
    QDBusMessage signal =
        QDBusMessage::createSignal(portalPath, shortcutsInterface, QStringLiteral("Activated"));
    signal.setArguments(arguments);
    bus_.send(signal);
}
