#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

class QDBusArgument;

// One row of ListSounds: a sound's number and caption, "(us)" on the bus.
struct SoundListing
{
    quint32 number = 0;
    QString caption;
};
Q_DECLARE_METATYPE(SoundListing)
using SoundListings = QList<SoundListing>;
Q_DECLARE_METATYPE(SoundListings)

QDBusArgument &operator<<(QDBusArgument &argument, const SoundListing &listing);
const QDBusArgument &operator>>(const QDBusArgument &argument, SoundListing &listing);

// The board on the session bus: object /com/vexlow/Tambrel, interface
// com.vexlow.Tambrel.Board, each method a click on the main window's button.
// It keeps nothing per call.
class BoardService : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.vexlow.Tambrel.Board")

public:
    static const QString serviceName; // com.vexlow.Tambrel
    static const QString objectPath;  // /com/vexlow/Tambrel

    explicit BoardService(QWidget *board, QObject *parent = nullptr);

    // Exports the object on `bus` and asks for the name without queueing for
    // it: while another board owns it, this one goes without. Asynchronous;
    // false when the bus is not connected or the path is taken.
    bool publish(QDBusConnection bus);

signals:
    // The bus gave this board the name.
    void nameOwned();

public slots:
    Q_SCRIPTABLE void Play(quint32 number);
    Q_SCRIPTABLE void PauseResume();
    Q_SCRIPTABLE void Stop();
    Q_SCRIPTABLE void StopAll();
    Q_SCRIPTABLE SoundListings ListSounds();

private:
    void pressControl(const char *id);

    QPointer<QWidget> board_;
};
