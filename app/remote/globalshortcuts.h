#pragma once

#include <QDBusConnection>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDBusMessage;

// The desktop's global shortcuts portal: binds one shortcut per board action
// (play-101 … play-420, pause-resume, stop, stop-all) with no preferred keys,
// so the host picks the keys in the desktop's settings, and presses the
// action's button when one is activated. Every call is asynchronous; a
// missing portal, a refusal or a malformed answer ends it silently.
class GlobalShortcuts : public QObject
{
    Q_OBJECT

public:
    GlobalShortcuts(QWidget *board, QDBusConnection bus, QObject *parent = nullptr);

    // Starts the exchange with the portal; returns at once.
    void start();

    // The session the portal created; empty until then.
    QString sessionHandle() const { return session_; }

signals:
    // The shortcuts are bound; for tests and diagnostics.
    void bound();

private slots:
    void onCreateSessionResponse(const QDBusMessage &message);
    void onBindResponse(const QDBusMessage &message);
    void onActivated(const QDBusMessage &message);

private:
    void checkVersion();
    void createSession();
    void bindShortcuts();
    // Calls `method` of the portal with `arguments` on request `token` and
    // routes the request's Response signal to `responseSlot`.
    // Returns the request's path.
    QString request(const QString &method, const QVariantList &arguments, const QString &token,
                    const char *responseSlot);
    // A Response from the portal on `requestPath`.
    bool isResponse(const QDBusMessage &message, const QString &requestPath) const;
    // Results of a Response that carries code 0 with a{sv}; false otherwise.
    static bool acceptedResults(const QDBusMessage &message, QVariantMap *results);
    void stopListening(const QString &requestPath, const char *responseSlot);

    QPointer<QWidget> board_;
    QDBusConnection bus_;
    QString portalOwner_; // unique name of the portal that answered the version check
    QString session_;
    QString sessionRequest_;
    QString bindRequest_;
};
