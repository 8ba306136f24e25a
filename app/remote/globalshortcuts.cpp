/*
 * Walks through the portal's handshake one asynchronous step at a time: register, check the
 * version, create a session, bind the shortcuts, then wait for activations. Each step starts the
 * next from its reply, so a failed check simply ends the chain. Session creation and binding
 * answer twice, with a method reply and a later Response signal, and request() handles both. The
 * owner recorded by the version check and the session handle then decide which signals are
 * accepted.
 */
#include "globalshortcuts.h"

#include "boardactions.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusVariant>
#include <QRegularExpression>

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString shortcutsInterface = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString requestInterface = QStringLiteral("org.freedesktop.portal.Request");

// One entry of BindShortcuts' a(sa{sv}).
struct Shortcut
{
    // An action id from the board's table; the portal hands it back on activation, where it is
    // looked up again.
    QString id;
    QVariantMap options;
};

} // namespace

// The declaration specialises a Qt template, so it has to stand outside the unnamed namespace and
// before the first use of the type.
Q_DECLARE_METATYPE(Shortcut)
Q_DECLARE_METATYPE(QList<Shortcut>)

namespace {

// The operators share the unnamed namespace with Shortcut, which is how QtDBus's templates find
// them through the argument's type.
QDBusArgument &operator<<(QDBusArgument &argument, const Shortcut &shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.options;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, Shortcut &shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.options;
    argument.endStructure();
    return argument;
}

// Accepts "/" and "/a/b"; rejects empty text, "a/b", "/a/" and "/a//b". QDBusObjectPath needs
// valid text, and the session handle is later sent as one.
bool isObjectPath(const QString &text)
{
    static const QRegularExpression path(QStringLiteral("^/([A-Za-z0-9_]+(/[A-Za-z0-9_]+)*)?$"));
    return path.match(text).hasMatch();
}

// A string or object path held by a variant; empty for anything else.
QString pathIn(const QVariant &value)
{
    if (value.userType() == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    if (value.userType() == QMetaType::QString && isObjectPath(value.toString()))
        return value.toString();
    return QString();
}

QDBusMessage portalCall(const QString &interface, const QString &method)
{
    return QDBusMessage::createMethodCall(portalService, portalPath, interface, method);
}

} // namespace

GlobalShortcuts::GlobalShortcuts(QWidget *board, QDBusConnection bus, QObject *parent)
    : QObject(parent), board_(board), bus_(std::move(bus))
{
    // Both types must be registered before bindShortcuts() can put the list into a message.
    qDBusRegisterMetaType<Shortcut>();
    qDBusRegisterMetaType<QList<Shortcut>>();
}

void GlobalShortcuts::start()
{
    if (!bus_.isConnected())
        return;
    // Names this host program to portals that have the registry; the others
    // answer with an error, which changes nothing.
    QDBusMessage registration = portalCall(QStringLiteral("org.freedesktop.host.portal.Registry"),
                                           QStringLiteral("Register"));
    registration << QStringLiteral("com.vexlow.Tambrel") << QVariantMap();
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(registration), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                // Runs for an error reply too, so a portal without the registry still gets its
                // version checked.
                checkVersion();
            });
}

void GlobalShortcuts::checkVersion()
{
    QDBusMessage get =
        portalCall(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get << shortcutsInterface << QStringLiteral("version");
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(get), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *call) {
                call->deleteLater();
                const QDBusMessage reply = call->reply();
                // The signature check also guarantees that the first argument exists before it is
                // read below.
                if (reply.type() != QDBusMessage::ReplyMessage ||
                    reply.signature() != QLatin1String("v"))
                    return;
                // Properties.Get wraps the value in a D-Bus variant, so it is unwrapped once
                // before its type is tested.
                const QVariant version = reply.arguments().at(0).value<QDBusVariant>().variant();
                if (version.userType() != QMetaType::UInt || version.toUInt() < 1)
                    return;
                // Signals count only from the name's owner that answered here.
                portalOwner_ = reply.service();
                createSession();
            });
}

void GlobalShortcuts::createSession()
{
    const QString token = QStringLiteral("tambrel_session");
    // The two tokens name different objects: handle_token the request that answers,
    // session_handle_token the session it creates.
    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("session_handle_token"), QStringLiteral("tambrel")}};
    // The Response is delivered from the event loop, so the path is stored before the slot
    // compares against it.
    sessionRequest_ = request(QStringLiteral("CreateSession"), {options}, token,
                              SLOT(onCreateSessionResponse(QDBusMessage)));
}

void GlobalShortcuts::onCreateSessionResponse(const QDBusMessage &message)
{
    QVariantMap results;
    // Tested before anything else, so that a message from another sender does not end the wait for
    // the real answer.
    if (!isResponse(message, sessionRequest_))
        return;
    // A request answers once, so its subscription ends whether the answer is a success or a
    // refusal.
    stopListening(sessionRequest_, SLOT(onCreateSessionResponse(QDBusMessage)));
    if (!acceptedResults(message, &results))
        return;
    session_ = pathIn(results.value(QStringLiteral("session_handle")));
    if (session_.isEmpty())
        return;
    // Subscribed before binding, so an activation right after the bind is not missed. The empty
    // service name matches any sender; onActivated() does the filtering.
    bus_.connect(QString(), portalPath, shortcutsInterface, QStringLiteral("Activated"), this,
                 SLOT(onActivated(QDBusMessage)));
    bindShortcuts();
}

void GlobalShortcuts::bindShortcuts()
{
    QList<Shortcut> shortcuts;
    // Ids go out exactly as boardActions() holds them, because onActivated() passes them back to
    // boardAction().
    for (const BoardAction &action : boardActions())
        shortcuts.append({action.id, {{QStringLiteral("description"), action.description}}});
    const QString token = QStringLiteral("tambrel_bind");
    bindRequest_ =
        request(QStringLiteral("BindShortcuts"),
                {QVariant::fromValue(QDBusObjectPath(session_)), QVariant::fromValue(shortcuts),
                 QString(), QVariantMap{{QStringLiteral("handle_token"), token}}},
                token, SLOT(onBindResponse(QDBusMessage)));
}

void GlobalShortcuts::onBindResponse(const QDBusMessage &message)
{
    QVariantMap results;
    if (!isResponse(message, bindRequest_))
        return;
    stopListening(bindRequest_, SLOT(onBindResponse(QDBusMessage)));
    // Activations are already connected, so success needs no further step than the signal.
    if (acceptedResults(message, &results))
        emit bound();
}

void GlobalShortcuts::onActivated(const QDBusMessage &message)
{
    // The signature stands for session, shortcut id, timestamp and options; once it matches,
    // reading the first two arguments by index is in range.
    if (message.service() != portalOwner_ || message.signature() != QLatin1String("osta{sv}"))
        return;
    const QList<QVariant> arguments = message.arguments();
    // Activations of other sessions arrive at this slot too and are dropped here.
    if (arguments.at(0).value<QDBusObjectPath>().path() != session_)
        return;
    // An id outside the table gives null and is ignored.
    const BoardAction *action = boardAction(arguments.at(1).toString());
    if (action && board_)
        press(board_, *action);
}

QString GlobalShortcuts::request(const QString &method, const QVariantList &arguments,
                                 const QString &token, const char *responseSlot)
{
    // The portal answers on a path made of our unique name and the token; we
    // listen there before calling, or a quick answer would be lost.
    QString sender = bus_.baseService().mid(1);
    // With the unique name ":1.42" and the token "tambrel_bind", the colon is dropped and the dot
    // replaced, so the path ends in "/request/1_42/tambrel_bind".
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString path =
        portalPath + QStringLiteral("/request/") + sender + QLatin1Char('/') + token;
    bus_.connect(QString(), path, requestInterface, QStringLiteral("Response"), this, responseSlot);

    QDBusMessage call = portalCall(shortcutsInterface, method);
    call.setArguments(arguments);
    // Every portal with this interface names the request by the token; a
    // refused call never answers there.
    auto *watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    // A successful reply says only that the request was accepted; its outcome comes in the
    // Response, so listening continues. The captured slot text must outlive the call, which the
    // literals made by SLOT() do.
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, path, responseSlot](QDBusPendingCallWatcher *pending) {
                pending->deleteLater();
                if (pending->isError())
                    stopListening(path, responseSlot);
            });
    return path;
}

bool GlobalShortcuts::isResponse(const QDBusMessage &message, const QString &requestPath) const
{
    // Both parts are needed, since the subscription names no sender and the path alone does not
    // tell who sent the signal.
    return message.service() == portalOwner_ && message.path() == requestPath;
}

bool GlobalShortcuts::acceptedResults(const QDBusMessage &message, QVariantMap *results)
{
    // The signature is tested first, so the arguments are there when the code is read. Any code
    // but 0 means the request was cancelled or ended otherwise, and results stays untouched.
    if (message.signature() != QLatin1String("ua{sv}") || message.arguments().at(0).toUInt() != 0)
        return false;
    *results = qdbus_cast<QVariantMap>(message.arguments().at(1));
    return true;
}

void GlobalShortcuts::stopListening(const QString &requestPath, const char *responseSlot)
{
    // These arguments must equal those of the connect in request(), or the subscription would
    // remain.
    bus_.disconnect(QString(), requestPath, requestInterface, QStringLiteral("Response"), this,
                    responseSlot);
}
