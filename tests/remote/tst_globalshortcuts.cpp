/*
 * Runs the main window and its GlobalShortcuts against a FakePortal in the same process and judges
 * them by two records: the calls the portal received and the audio calls that bassrecorder kept. A
 * test sets up and starts the portal, then builds a Board on its own bus connection, starts the
 * shortcuts and lets the event loop carry messages between the two. Expected audio calls are
 * compared as text, counted from an index taken just before the step under test. The recorder and
 * the warning list are shared by the whole program, so init() empties both before each row and
 * cleanup() fails a row that left a warning.
 */
#include "bassrecorder.h"
#include "boardactions.h"
#include "fakeportal.h"
#include "globalshortcuts.h"
#include "soundcatalogue.h"
#include "widgetprobe.h"

#include <QDBusObjectPath>
#include <QDir>
#include <QtTest>

#include <memory>

// The global shortcuts portal, played by a fake desktop on the private bus:
// what the board binds, what an activation does, and portals that refuse,
// answer nonsense or never answer.
class TestGlobalShortcuts : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void bindsEveryActionWithoutKeys_data();
    void bindsEveryActionWithoutKeys();
    void activationPressesTheButton_data();
    void activationPressesTheButton();
    void strayActivationsAreIgnored_data();
    void strayActivationsAreIgnored();
    void unwillingPortalsLeaveTheBoardAsItIs_data();
    void unwillingPortalsLeaveTheBoardAsItIs();
};

// Lets the enum travel in a QVariant, which addColumn and QFETCH need. It has to stand at global
// scope and before the first use of the type in a data table.
Q_DECLARE_METATYPE(FakePortal::Answer)

namespace {

// Makes each connection name new: "board1", "board2" and so on. connectToBus() returns the
// existing connection when a name is already in use, so two boards with one name would share a bus
// address.
int connectionCount = 0;

// Warnings seen since the test function began: the board stays silent
// whatever the portal says.
QStringList warnings;
// The handler that was active before recordWarnings; null until the first init() has installed it.
QtMessageHandler testMessageHandler = nullptr;

// Stores everything above debug and info level for cleanup() to check, then passes the message on,
// so the test log still shows it.
void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type != QtDebugMsg && type != QtInfoMsg)
        warnings << message;
    testMessageHandler(type, context, message);
}

// The main window and its shortcuts on a connection of their own.
struct Board
{
    Board()
        : connectionName(QStringLiteral("board%1").arg(++connectionCount)),
          bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName)),
          shortcuts(&window, bus)
    {}
    // Gives up the name only. The bus member still holds a reference, so the connection lives
    // until the members that use it have been destroyed after this body.
    ~Board() { QDBusConnection::disconnectFromBus(connectionName); }

    // Starts the shortcuts and waits until the portal has bound them.
    bool startBound()
    {
        // The spy exists before start(), so the signal can't slip by unseen. If it doesn't come
        // within five seconds the result is false.
        QSignalSpy bound(&shortcuts, &GlobalShortcuts::bound);
        shortcuts.start();
        return bound.wait(5000);
    }

    // Audio calls recorded from index start on, with the program's folder replaced by APP so that
    // expected texts don't depend on where the build lies. Take start from
    // bassrecorder::calls().size() before the action.
    QStringList callsSince(int start)
    {
        QStringList calls = bassrecorder::calls().mid(start);
        calls.replaceInStrings(WidgetProbe::appDir(window), QStringLiteral("APP"));
        return calls;
    }

    // The order of these members matters: each is built from those above it, and destruction runs
    // backwards, so the shortcuts go before the window and the connection they were given.
    QString connectionName;
    QDBusConnection bus;
    Widget window;
    GlobalShortcuts shortcuts;
};

// The recorded text for opening a sound: played(102, 2) gives "StreamCreateFile(0,
// APP/mp3/102.mp3, 0, 0, 0) = 2", where 2 is the handle that later Channel calls name.
QString played(int number, int handle)
{
    return QStringLiteral("StreamCreateFile(0, APP/mp3/%1.mp3, 0, 0, 0) = %2")
        .arg(number)
        .arg(handle);
}

// Texts as FakePortal writes them into its call list. The registration is expected first, and only
// where the portal has a registry.
const QString registered = QStringLiteral("Register com.vexlow.Tambrel");
const QString versionAsked = QStringLiteral("Get org.freedesktop.portal.GlobalShortcuts version");

} // namespace

void TestGlobalShortcuts::initTestCase()
{
    // mkpath() also succeeds when the folder is already there, so repeated runs pass.
    QVERIFY(QDir().mkpath(QCoreApplication::applicationDirPath() + QStringLiteral("/mp3")));
    QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
}

void TestGlobalShortcuts::init()
{
    bassrecorder::reset();
    warnings.clear();
    // Installed once. A second installation would return recordWarnings itself as the previous
    // handler, and passing a message on would then recurse without end.
    if (!testMessageHandler)
        testMessageHandler = qInstallMessageHandler(recordWarnings);
}

void TestGlobalShortcuts::cleanup()
{
    // Runs after every data row, so a warning is charged to the row that caused it.
    QCOMPARE(warnings, QStringList());
}

void TestGlobalShortcuts::bindsEveryActionWithoutKeys_data()
{
    QTest::addColumn<bool>("hasRegistry");
    // The values are written 1u and 2u because a table cell must have exactly the column's type; a
    // plain 1 would be an int and abort the test.
    QTest::addColumn<quint32>("version");
    QTest::newRow("with the host registry") << true << 1u;
    QTest::newRow("without it") << false << 1u;
    QTest::newRow("a later version") << true << 2u;
}

void TestGlobalShortcuts::bindsEveryActionWithoutKeys()
{
    QFETCH(bool, hasRegistry);
    QFETCH(quint32, version);

    FakePortal portal;
    portal.hasRegistry = hasRegistry;
    portal.version = version;
    // The portal's properties are set before it starts, and it starts before the board exists, so
    // the first question already meets the intended answers.
    QVERIFY(portal.start());
    Board board;
    QSignalSpy bound(&board.shortcuts, &GlobalShortcuts::bound);
    board.shortcuts.start();
    // The portal answers on this thread: had start() waited for it, it would
    // have had its answers by now.
    QCOMPARE(portal.calls, QStringList());
    QVERIFY(bound.wait(5000));

    QStringList expected{versionAsked, QStringLiteral("CreateSession"),
                         QStringLiteral("BindShortcuts")};
    // Gives four calls with the registry and three without; the rest of the sequence must be the
    // same.
    if (hasRegistry)
        expected.prepend(registered);
    QCOMPARE(portal.calls, expected);

    // The session token chosen by the board must come back as the last element of the session's
    // path, and the same path must be used for binding. This ties request, answer and binding
    // together.
    const QString sessionToken =
        portal.sessionOptions.value(QStringLiteral("session_handle_token")).toString();
    QVERIFY(!portal.sessionOptions.value(QStringLiteral("handle_token")).toString().isEmpty());
    QVERIFY(!sessionToken.isEmpty());
    QCOMPARE(portal.boundSession, portal.createdSession);
    QCOMPARE(board.shortcuts.sessionHandle(), portal.createdSession);
    QVERIFY(portal.createdSession.endsWith(QLatin1Char('/') + sessionToken));
    QVERIFY(!portal.bindOptions.value(QStringLiteral("handle_token")).toString().isEmpty());
    QCOMPARE(portal.parentWindow, QString());

    QStringList ids, descriptions;
    for (const FakePortal::Shortcut &shortcut : qAsConst(portal.shortcuts)) {
        ids << shortcut.id;
        // The exact list of keys is compared, so an option added to the bound shortcuts makes this
        // fail even if it is harmless.
        descriptions << shortcut.options.value(QStringLiteral("description")).toString();
        // No preferred keys: the host chooses them in the desktop's settings.
        QCOMPARE(shortcut.options.keys(), QStringList{QStringLiteral("description")});
    }
    // 80 sounds at indexes 0 to 79, then the three controls at 80 to 82. A sound added to the
    // catalogue changes this number, the indexes below and the loop's bound.
    QCOMPARE(ids.size(), 83);
    QCOMPARE(ids.first(), QStringLiteral("play-101"));
    QCOMPARE(ids.at(79), QStringLiteral("play-420"));
    QCOMPARE(ids.mid(80), (QStringList{"pause-resume", "stop", "stop-all"}));
    QCOMPARE(descriptions.at(0), QStringLiteral("小号"));
    QCOMPARE(descriptions.at(12), QStringLiteral("小黄人笑声"));
    // The fixed samples above catch a wrong catalogue; this loop catches a binding list that
    // departs from the catalogue's order, numbers or captions.
    for (int i = 0; i < 80; ++i) {
        QCOMPARE(ids.at(i),
                 QStringLiteral("play-%1").arg(soundCatalogue().at(std::size_t(i)).number));
        QCOMPARE(descriptions.at(i), plainCaption(soundCatalogue().at(std::size_t(i)).caption));
    }
    for (const QString &description : qAsConst(descriptions))
        QVERIFY(!description.isEmpty());
    // Binding alone must not play, pause or stop: no recorded call may mention a channel.
    QCOMPARE(bassrecorder::calls().filter(QStringLiteral("Channel")), QStringList());
}

void TestGlobalShortcuts::activationPressesTheButton_data()
{
    // Handles count from 1 in each row because init() resets the recorder, so the second sound
    // opened has handle 2.
    QTest::addColumn<QStringList>("activations");
    QTest::addColumn<QStringList>("calls");
    QTest::addColumn<QString>("pauseCaption");
    QTest::newRow("play") << QStringList{"play-102"}
                          << QStringList{played(102, 1), "ChannelPlay(1, 1)"} << "暂停";
    QTest::newRow("last sound") << QStringList{"play-420"}
                                << QStringList{played(420, 1), "ChannelPlay(1, 1)"} << "暂停";
    // The caption changes to the word for resuming while the sound is paused; in the other rows it
    // stays at the word for pausing.
    QTest::newRow("pause-resume") << QStringList{"play-101", "pause-resume"}
                                  << QStringList{played(101, 1), "ChannelPlay(1, 1)",
                                                 "ChannelPause(1)"}
                                  << "继续";
    // Stop reaches the latest sound alone: handle 2 is stopped and handle 1 isn't touched.
    QTest::newRow("stop") << QStringList{"play-101", "play-102", "stop"}
                          << QStringList{played(101, 1), "ChannelPlay(1, 1)", played(102, 2),
                                         "ChannelPlay(2, 1)", "ChannelStop(2)"}
                          << "暂停";
    // Handle 2 is stopped twice, before and after handle 1. The whole sequence is compared, so a
    // change in how stop-all walks through the sounds shows here even if the result sounds the
    // same.
    QTest::newRow("stop-all") << QStringList{"play-101", "play-102", "stop-all"}
                              << QStringList{played(101, 1),   "ChannelPlay(1, 1)",
                                             played(102, 2),   "ChannelPlay(2, 1)",
                                             "ChannelStop(2)", "ChannelStop(1)",
                                             "ChannelStop(2)"}
                              << "暂停";
}

void TestGlobalShortcuts::activationPressesTheButton()
{
    QFETCH(QStringList, activations);
    QFETCH(QStringList, calls);
    QFETCH(QString, pauseCaption);

    FakePortal portal;
    QVERIFY(portal.start());
    Board board;
    QVERIFY(board.startBound());
    // Taken after binding, so calls made while the window was being built don't count.
    const int start = bassrecorder::calls().size();
    for (const QString &id : qAsConst(activations))
        portal.activate(id);
    // Activations travel over the bus and are handled in the event loop, so the comparison is
    // retried until it holds or times out. The caption is read afterwards, when the last press has
    // taken effect.
    QTRY_COMPARE(board.callsSince(start), calls);
    QCOMPARE(WidgetProbe::ui(board.window)->pushButton_2->text(), pauseCaption);
}

void TestGlobalShortcuts::strayActivationsAreIgnored_data()
{
    // Each is followed by a good activation of play-101 from the portal, whose
    // play alone must show.
    QTest::addColumn<QString>("kind");
    // The real path isn't known until the portal has made a session, so the test fills it in.
    // "text session" becomes the same path as a plain string instead of an object path.
    QTest::addColumn<QVariantList>("arguments"); // "session" stands for the session's path
    const QString session = QStringLiteral("session");
    const QVariantMap none;
    // A well-formed activation has an object path, a string, a quint64 and a map. The rows up to
    // "another session" keep that form and vary a value; later ones change a type or leave
    // arguments out.
    QTest::newRow("unknown id") << "portal" << QVariantList{session, "play-999", quint64(1), none};
    QTest::newRow("empty id") << "portal" << QVariantList{session, "", quint64(1), none};
    QTest::newRow("id in capitals")
        << "portal" << QVariantList{session, "PLAY-101", quint64(1), none};
    QTest::newRow("D-Bus method name")
        << "portal" << QVariantList{session, "StopAll", quint64(1), none};
    QTest::newRow("another session")
        << "portal"
        << QVariantList{QVariant::fromValue(
                            QDBusObjectPath("/org/freedesktop/portal/desktop/session/1_1/x")),
                        "play-102", quint64(1), none};
    QTest::newRow("session as text")
        << "portal" << QVariantList{"text session", "play-102", quint64(1), none};
    // The value 1 is an int here, which gives the signal a different D-Bus signature from
    // quint64(1).
    QTest::newRow("timestamp as int") << "portal" << QVariantList{session, "play-102", 1, none};
    QTest::newRow("no options") << "portal" << QVariantList{session, "play-102", quint64(1)};
    QTest::newRow("no arguments") << "portal" << QVariantList{};
    QTest::newRow("another sender")
        << "stranger" << QVariantList{session, "play-102", quint64(1), none};
}

void TestGlobalShortcuts::strayActivationsAreIgnored()
{
    QFETCH(QString, kind);
    QFETCH(QVariantList, arguments);

    FakePortal portal;
    QVERIFY(portal.start());
    Board board;
    QVERIFY(board.startBound());
    // value(0) yields an invalid QVariant for an empty list, so the row without arguments passes
    // both tests unchanged, where arguments[0] would be out of range.
    if (arguments.value(0) == QStringLiteral("session"))
        arguments[0] = QVariant::fromValue(QDBusObjectPath(portal.createdSession));
    if (arguments.value(0) == QStringLiteral("text session"))
        arguments[0] = portal.createdSession;
    const int start = bassrecorder::calls().size();

    // The stranger sends from a connection of its own. The wait gives its signal time to arrive
    // before the good one is sent.
    if (kind == QLatin1String("stranger")) {
        // Any client may send a signal from the same path and interface.
        FakePortal stranger;
        QVERIFY(stranger.connection().isConnected());
        stranger.emitActivated(arguments);
        QTest::qWait(300);
    } else {
        portal.emitActivated(arguments);
    }
    // Signals from one sender arrive in order, so once this play shows, a stray one from the
    // portal has been dealt with. Had the stray opened a sound, 101 would have handle 2 and the
    // comparison would fail.
    portal.activate(QStringLiteral("play-101"));
    QTRY_COMPARE(board.callsSince(start), (QStringList{played(101, 1), "ChannelPlay(1, 1)"}));
    // The comparison above ends at the first match; this pause catches a call that comes late.
    QTest::qWait(100);
    QCOMPARE(board.callsSince(start).size(), 2);
}

void TestGlobalShortcuts::unwillingPortalsLeaveTheBoardAsItIs_data()
{
    using Answer = FakePortal::Answer;
    QTest::addColumn<bool>("portalRuns");
    // A QVariant rather than a number, so that rows can offer a version that is missing, a text or
    // zero. In these three rows the board must stop after asking for it.
    QTest::addColumn<QVariant>("version");
    QTest::addColumn<Answer>("sessionAnswer");
    QTest::addColumn<Answer>("bindAnswer");
    QTest::addColumn<quint32>("refusalCode");
    QTest::addColumn<QVariantList>("malformedResponse");
    QTest::addColumn<QStringList>("portalCalls");

    // How far the conversation gets before the board gives up. Each row names the exact calls, so
    // going on after a bad answer fails as well as stopping early.
    const QStringList upToSession{registered, versionAsked, QStringLiteral("CreateSession")};
    const QStringList upToBind = upToSession + QStringList{QStringLiteral("BindShortcuts")};
    const QVariant one = 1u;
    const Answer accept = Answer::Accept;
    const QVariantList none;
    QTest::newRow("no portal") << false << one << accept << accept << 0u << none << QStringList();
    QTest::newRow("no shortcuts interface") << true << QVariant() << accept << accept << 0u << none
                                            << QStringList{registered, versionAsked};
    QTest::newRow("version as text") << true << QVariant(QStringLiteral("1")) << accept << accept
                                     << 0u << none << QStringList{registered, versionAsked};
    QTest::newRow("version 0") << true << QVariant(0u) << accept << accept << 0u << none
                               << QStringList{registered, versionAsked};
    // Both refusals must end the same way; the code in the response is the difference between this
    // row and the next.
    QTest::newRow("session cancelled by the user")
        << true << one << Answer::Refuse << accept << 1u << none << upToSession;
    QTest::newRow("session refused otherwise")
        << true << one << Answer::Refuse << accept << 2u << none << upToSession;
    QTest::newRow("session never answered")
        << true << one << Answer::Silent << accept << 0u << none << upToSession;
    QTest::newRow("session call never returns")
        << true << one << Answer::Mute << accept << 0u << none << upToSession;
    // From here to "session handle not a path" the response itself is broken: first its argument
    // types, then its argument count, then the session handle, which is absent, a number, or "a
    // b", which has no leading slash.
    QTest::newRow("response code as text")
        << true << one << Answer::Malformed << accept << 0u
        << QVariantList{QStringLiteral("0"), QVariantMap{}} << upToSession;
    QTest::newRow("response without results")
        << true << one << Answer::Malformed << accept << 0u << QVariantList{0u} << upToSession;
    QTest::newRow("no session handle") << true << one << Answer::Malformed << accept << 0u
                                       << QVariantList{0u, QVariantMap{}} << upToSession;
    QTest::newRow("session handle a number")
        << true << one << Answer::Malformed << accept << 0u
        << QVariantList{0u, QVariantMap{{QStringLiteral("session_handle"), 7}}} << upToSession;
    QTest::newRow("session handle not a path")
        << true << one << Answer::Malformed << accept << 0u
        << QVariantList{0u, QVariantMap{{QStringLiteral("session_handle"), QStringLiteral("a b")}}}
        << upToSession;
    // The session succeeds in these last two rows and the binding fails, so the calls run on to
    // BindShortcuts.
    QTest::newRow("shortcuts refused")
        << true << one << accept << Answer::Refuse << 2u << none << upToBind;
    QTest::newRow("shortcuts never answered")
        << true << one << accept << Answer::Mute << 0u << none << upToBind;
}

void TestGlobalShortcuts::unwillingPortalsLeaveTheBoardAsItIs()
{
    QFETCH(bool, portalRuns);
    QFETCH(QVariant, version);
    QFETCH(FakePortal::Answer, sessionAnswer);
    QFETCH(FakePortal::Answer, bindAnswer);
    QFETCH(quint32, refusalCode);
    QFETCH(QVariantList, malformedResponse);
    QFETCH(QStringList, portalCalls);

    FakePortal portal;
    portal.version = version;
    portal.sessionAnswer = sessionAnswer;
    portal.bindAnswer = bindAnswer;
    portal.refusalCode = refusalCode;
    portal.malformedResponse = malformedResponse;
    // Without start() the object still exists: its call list stays empty, and it can still send
    // the activation further down.
    if (portalRuns)
        QVERIFY(portal.start());
    Board board;
    QSignalSpy bound(&board.shortcuts, &GlobalShortcuts::bound);
    board.shortcuts.start();

    // The portal answers, or not, on this thread's event loop, which keeps
    // running all along.
    QVERIFY(!bound.wait(1000));
    QCOMPARE(portal.calls, portalCalls);

    // A desktop that activates a shortcut anyway reaches nothing when no
    // session was made with it.
    const int start = bassrecorder::calls().size();
    if (board.shortcuts.sessionHandle().isEmpty()) {
        // Builds the path a session of this board could have had: a bus name ":1.42" becomes
        // "1_42", giving ".../session/1_42/tambrel". It is used when the portal made no session;
        // otherwise the path it did make is tried.
        QString sender = board.bus.baseService().mid(1).replace(QLatin1Char('.'), QLatin1Char('_'));
        portal.activate(QStringLiteral("play-101"),
                        portal.createdSession.isEmpty()
                            ? QStringLiteral("/org/freedesktop/portal/desktop/session/") + sender +
                                  QStringLiteral("/tambrel")
                            : portal.createdSession);
        QTest::qWait(200);
        QCOMPARE(board.callsSince(start), QStringList());
    }
    // And the window plays as ever.
    QTest::mouseClick(WidgetProbe::ui(board.window)->pushButton_101, Qt::LeftButton);
    QCOMPARE(board.callsSince(start), (QStringList{played(101, 1), "ChannelPlay(1, 1)"}));
}

// The class is declared in a .cpp file, so its moc output has to be included below, after the
// declaration.
QTEST_MAIN(TestGlobalShortcuts)
#include "tst_globalshortcuts.moc"
