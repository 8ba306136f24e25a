#pragma once

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QStringList>
#include <QVariantMap>
#include <QVector>

// The desktop's side of the global shortcuts portal, for tests: owns
// org.freedesktop.portal.Desktop on the session bus through a connection of
// its own, records what the program asks, answers as told and emits
// Activated. Lives on the GUI thread, so a program that waited for it there
// would never get its answer.
class FakePortal : public QDBusVirtualObject
{
    Q_OBJECT

public:
    enum class Answer
    {
        Accept,    // the method's reply, then Response code 0
        Refuse,    // the method's reply, then Response with refusalCode
        Silent,    // the method's reply and never a Response
        Mute,      // no reply at all, no Response
        Malformed, // Response with the results given in malformedResults
    };

    struct Shortcut
    {
        QString id;
        QVariantMap options;
    };

    FakePortal();
    ~FakePortal() override;

    // Takes the bus name and exports the portal object; false when it cannot.
    bool start();

    // How the portal behaves; set before the program starts talking to it.
    bool hasRegistry = true;
    QVariant version = 1u; // invalid: the property does not exist
    Answer sessionAnswer = Answer::Accept;
    Answer bindAnswer = Answer::Accept;
    quint32 refusalCode = 1;
    QVariantList malformedResponse; // the Response's arguments when Malformed

    // What the program did: "Register <app id>", "Get <interface> <property>",
    // "CreateSession", "BindShortcuts", in order.
    QStringList calls;
    QVariantMap sessionOptions;  // CreateSession's options
    QString boundSession;        // BindShortcuts' session handle
    QVector<Shortcut> shortcuts; // BindShortcuts' shortcuts
    QVariantMap bindOptions;     // BindShortcuts' options
    QString parentWindow;        // BindShortcuts' parent window
    QString createdSession;      // the session handle the portal made
    QString requestPath;         // the last request's path, as the rule makes it

    // Emits Activated(session, id, timestamp, {}) from the portal; the session
    // defaults to the one created.
    void activate(const QString &id, const QString &session = QString());
    // Emits Activated from the portal's path with any arguments.
    void emitActivated(const QVariantList &arguments);

    QDBusConnection connection() const { return bus_; }

    QString introspect(const QString &path) const override;
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &connection) override;

private:
    void respond(const QDBusMessage &call, Answer answer, const QString &token,
                 const QVariantMap &results);

    QString connectionName_;
    QDBusConnection bus_;
};
