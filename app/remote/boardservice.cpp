/*
 * Exports the board's slots on a D-Bus connection and turns each playback call into a button press
 * through the action table. publish() registers the object first, then asks the bus for the name,
 * and nameOwned() follows only if that request succeeds. ListSounds reads the catalogue directly
 * and sends its rows through the streaming operators defined here.
 */
#include "boardservice.h"

#include "boardactions.h"
#include "soundcatalogue.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusPendingCallWatcher>

const QString BoardService::serviceName = QStringLiteral("com.vexlow.Tambrel");
const QString BoardService::objectPath = QStringLiteral("/com/vexlow/Tambrel");

QDBusArgument &operator<<(QDBusArgument &argument, const SoundListing &listing)
{
    // The fields travel in this order, number then caption, and the reading operator must keep the
    // same order.
    argument.beginStructure();
    argument << listing.number << listing.caption;
    argument.endStructure();
    return argument;
}

const QDBusArgument &operator>>(const QDBusArgument &argument, SoundListing &listing)
{
    argument.beginStructure();
    argument >> listing.number >> listing.caption;
    argument.endStructure();
    return argument;
}

BoardService::BoardService(QWidget *board, QObject *parent) : QObject(parent), board_(board)
{
    // QtDBus can marshal ListSounds' result only once both the row and the list type are
    // registered.
    qDBusRegisterMetaType<SoundListing>();
    qDBusRegisterMetaType<SoundListings>();
}

bool BoardService::publish(QDBusConnection bus)
{
    // The object goes up before the name is requested, so whoever finds the name also finds the
    // object.
    if (!bus.isConnected() ||
        !bus.registerObject(objectPath, this, QDBusConnection::ExportScriptableSlots))
        return false;
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: a second board neither waits for the name
    // nor takes it over when the first one ends.
    QDBusMessage request = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
        QStringLiteral("org.freedesktop.DBus"), QStringLiteral("RequestName"));
    request << serviceName << quint32(4);
    // The watcher is a child of the service, so no reply reaches a destroyed object.
    auto *watcher = new QDBusPendingCallWatcher(bus.asyncCall(request), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this](QDBusPendingCallWatcher *reply) {
                reply->deleteLater();
                // DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER
                if (!reply->isError() && reply->reply().arguments().value(0).toUInt() == 1)
                    emit nameOwned();
            });
    // True means only that the request was sent; ownership is reported later by nameOwned().
    return true;
}

void BoardService::Play(quint32 number)
{
    const BoardAction *action = soundAction(number);
    if (!action) {
        // Only an unknown number is reported to the caller; a disabled or absent button is ignored
        // silently, since press()'s result is dropped.
        sendErrorReply(QStringLiteral("com.vexlow.Tambrel.Error.UnknownSound"),
                       QStringLiteral("No sound has the number %1").arg(number));
        return;
    }
    if (board_)
        press(board_, *action);
}

void BoardService::PauseResume()
{
    pressControl("pause-resume");
}

void BoardService::Stop()
{
    pressControl("stop");
}

void BoardService::StopAll()
{
    pressControl("stop-all");
}

SoundListings BoardService::ListSounds()
{
    SoundListings listings;
    for (const SoundEntry &entry : soundCatalogue())
        listings.append({quint32(entry.number), plainCaption(entry.caption)});
    return listings;
}

void BoardService::pressControl(const char *id)
{
    // The lookup is dereferenced unchecked, so id must be one that boardActions() contains. board_
    // turns null when the window is destroyed, and the call then does nothing.
    if (board_)
        press(board_, *boardAction(QLatin1String(id)));
}
