/*
 * Compares what D-Bus calls do to a board window with what mouse clicks do, and checks that bad
 * calls, floods and a missing bus leave the window working. ExposedBoard puts a window on its own
 * bus connection, BusClient calls it, and bassrecorder logs the audio calls that follow. That log
 * is shared by the windows in the process, so init() resets it and tests note its length to skip
 * earlier entries. The case without a bus starts this executable again as a child with a changed
 * environment.
 */
#include "bassrecorder.h"
#include "boardactions.h"
#include "busclient.h"
#include "fakeportal.h"
#include "remotecontrol.h"
#include "soundcatalogue.h"
#include "widgetprobe.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

// The board's interface on the session bus: each method against the click it
// stands for, bad callers, a flood, a second board and no bus at all.
class TestBoardService : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void methodsDoWhatTheButtonsDo_data();
    void methodsDoWhatTheButtonsDo();
    void listSounds();
    void badCallsChangeNothing_data();
    void badCallsChangeNothing();
    void floodLeavesTheWindowAnswering();
    void secondBoardDoesNotOwnTheName();
    void noSessionBus_data();
    void noSessionBus();
    void noSessionBusChild();
};

namespace {

const QString boardName = QStringLiteral("com.vexlow.Tambrel");

// A main window exposed on a connection of its own, which gives the name back
// when it ends, so that every test starts with the name free.
struct ExposedBoard
{
    // connectToBus() returns the existing connection when the name is already in use, so two
    // boards alive together need different names.
    explicit ExposedBoard(const QString &name)
        : connectionName(name),
          bus(QDBusConnection::connectToBus(QDBusConnection::SessionBus, name))
    {
        exposeBoard(&window, bus);
    }
    // This removes Qt's own hold on the named connection. It closes when the last QDBusConnection
    // for it, here the member bus, is gone too.
    ~ExposedBoard() { QDBusConnection::disconnectFromBus(connectionName); }

    QString connectionName;
    QDBusConnection bus;
    // Declared after bus, so it is created after the connection and destroyed before it.
    Widget window;
};

// What a click and a remote call must leave behind alike: the audio calls made, the window's
// channels and the caption of the pause button.
struct Outcome
{
    QStringList calls;
    QVector<std::uint32_t> channels;
    std::uint32_t currentChannel;
    QString pauseCaption;
};

// startupCalls is the length of the log before the actions, and those entries are skipped. The
// program folder becomes APP, so a path reads APP/mp3/101.mp3 wherever the test runs.
Outcome outcome(Widget &window, int startupCalls)
{
    QStringList calls = bassrecorder::calls().mid(startupCalls);
    calls.replaceInStrings(WidgetProbe::appDir(window), QStringLiteral("APP"));
    return {calls, WidgetProbe::channels(window), WidgetProbe::currentChannel(window),
            WidgetProbe::ui(window)->pushButton_2->text()};
}

int openFileCount()
{
    return QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size();
}

qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // A line such as "VmRSS:    5120 kB" loses its six-character label and then its padding, and
    // the first word gives 5120. Without such a line the result is -1.
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return -1;
}

} // namespace

void TestBoardService::initTestCase()
{
    // The sound paths in the log point into this folder. mkpath() also succeeds when the folder
    // exists, so repeated runs and the child process pass.
    QVERIFY(QDir().mkpath(QCoreApplication::applicationDirPath() + QStringLiteral("/mp3")));
    // The child of noSessionBus() has no bus on purpose and must not fail here. Elsewhere a
    // missing bus ends the run before the first test.
    if (qEnvironmentVariableIsEmpty("TST_BOARDSERVICE_CHILD"))
        QVERIFY2(QDBusConnection::sessionBus().isConnected(), "run under dbus-run-session");
}

void TestBoardService::init()
{
    // Stream handles start again at 1 after a reset, which tests expecting "ChannelStop(1)" or a
    // handle of 2000 depend on.
    bassrecorder::reset();
}

void TestBoardService::methodsDoWhatTheButtonsDo_data()
{
    // Each action is a click in one window and the D-Bus method in the other;
    // "exclusive" ticks the box by mouse in both.
    QTest::addColumn<QStringList>("actions");
    QTest::addColumn<bool>("waitingPage"); // the remote window shows the first run's page
    QTest::newRow("play") << QStringList{"101"} << false;
    QTest::newRow("sounds overlap") << QStringList{"101", "420", "101"} << false;
    QTest::newRow("exclusive rule") << QStringList{"exclusive", "101", "102", "305"} << false;
    // Three presses pause, resume and pause again, so the caption has to follow each change.
    QTest::newRow("pause, resume") << QStringList{"101", "pause", "pause", "pause"} << false;
    QTest::newRow("stop") << QStringList{"101", "102", "stop"} << false;
    QTest::newRow("stop all") << QStringList{"101", "102", "stop all", "pause"} << false;
    QTest::newRow("controls before any sound") << QStringList{"pause", "stop", "stop all"} << false;
    QTest::newRow("on the waiting page") << QStringList{"exclusive", "201", "202", "pause"} << true;
}

void TestBoardService::methodsDoWhatTheButtonsDo()
{
    QFETCH(QStringList, actions);
    QFETCH(bool, waitingPage);

    // Kept outside the block so that it survives the first window. That window is gone before the
    // recorder is reset, so nothing it calls while closing enters the remote run's log.
    Outcome clicked;
    {
        Widget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        Ui::Widget *ui = WidgetProbe::ui(window);
        const int startupCalls = bassrecorder::calls().size();
        for (const QString &action : qAsConst(actions)) {
            QAbstractButton *button =
                action == QLatin1String("exclusive") ? ui->checkBox
                : action == QLatin1String("pause")   ? ui->pushButton_2
                : action == QLatin1String("stop")    ? ui->pushButton_4
                : action == QLatin1String("stop all")
                    ? ui->pushButton_6
                    : window.findChild<QAbstractButton *>("pushButton_" + action);
            // findChild() returns null for a number without a button, so a mistyped row stops
            // here.
            QVERIFY(button);
            QTest::mouseClick(button, Qt::LeftButton);
        }
        clicked = outcome(window, startupCalls);
    }

    // Both runs must number their streams from 1, or the logged calls would differ in their
    // handles.
    bassrecorder::reset();
    ExposedBoard board(QStringLiteral("board"));
    BusClient client;
    // The owner of the name must be this board's connection; otherwise the calls below would go to
    // some other board.
    QCOMPARE(client.waitForOwner(), board.bus.baseService());
    Ui::Widget *ui = WidgetProbe::ui(board.window);
    if (waitingPage)
        ui->stackedWidget->setCurrentIndex(0);
    board.window.show();
    QVERIFY(QTest::qWaitForWindowActive(&board.window));
    const int startupCalls = bassrecorder::calls().size();
    for (const QString &action : qAsConst(actions)) {
        QDBusMessage reply;
        if (action == QLatin1String("exclusive")) {
            // The box has no D-Bus method in this test. click() needs no visible widget, so it
            // also works while the waiting page covers the box.
            ui->checkBox->click();
            continue;
        }
        // toUInt() makes the argument an unsigned 32-bit number, the type Play takes;
        // badCallsChangeNothing() shows that a signed one is refused.
        if (action == QLatin1String("pause"))
            reply = client.call(QStringLiteral("PauseResume"));
        else if (action == QLatin1String("stop"))
            reply = client.call(QStringLiteral("Stop"));
        else if (action == QLatin1String("stop all"))
            reply = client.call(QStringLiteral("StopAll"));
        else
            reply = client.call(QStringLiteral("Play"), {action.toUInt()});
        QVERIFY2(reply.type() == QDBusMessage::ReplyMessage, qPrintable(reply.errorMessage()));
        QVERIFY(reply.arguments().isEmpty());
    }
    const Outcome remote = outcome(board.window, startupCalls);

    QCOMPARE(remote.calls, clicked.calls);
    QCOMPARE(remote.channels, clicked.channels);
    QCOMPARE(remote.currentChannel, clicked.currentChannel);
    QCOMPARE(remote.pauseCaption, clicked.pauseCaption);
    // Remote calls work on the waiting page and must not switch away from it.
    QCOMPARE(ui->stackedWidget->currentIndex(), waitingPage ? 0 : 1);
}

void TestBoardService::listSounds()
{
    ExposedBoard board(QStringLiteral("board"));
    BusClient client;
    QVERIFY(!client.waitForOwner().isEmpty());
    const QDBusMessage reply = client.call(QStringLiteral("ListSounds"));
    QCOMPARE(reply.type(), QDBusMessage::ReplyMessage);
    // An array of structures, each an unsigned 32-bit number and a string. The reading loop below
    // has to follow this layout exactly.
    QCOMPARE(reply.signature(), QStringLiteral("a(us)"));

    QList<QPair<quint32, QString>> listed;
    // No Qt type is registered for this structure, so the value arrives as a raw QDBusArgument.
    // The const matters: it selects the reading overloads of beginStructure() and its like, not
    // the writing ones.
    const QDBusArgument array = reply.arguments().at(0).value<QDBusArgument>();
    array.beginArray();
    while (!array.atEnd()) {
        quint32 number;
        QString caption;
        array.beginStructure();
        array >> number >> caption;
        array.endStructure();
        listed.append({number, caption});
    }
    array.endArray();

    QCOMPARE(listed.size(), 80);
    // The list must keep the order of the catalogue, with captions freed of the ampersands and
    // line breaks meant for buttons.
    for (int i = 0; i < 80; ++i) {
        const SoundEntry &entry = soundCatalogue().at(std::size_t(i));
        QCOMPARE(listed.at(i).first, quint32(entry.number));
        QCOMPARE(listed.at(i).second, plainCaption(entry.caption));
        QVERIFY(!listed.at(i).second.contains(QLatin1Char('&')));
        QVERIFY(!listed.at(i).second.contains(QLatin1Char('\n')));
    }
    // These fixed texts don't depend on plainCaption(), whose errors the loop above would share
    // and so miss.
    QCOMPARE(listed.at(0).second, QStringLiteral("小号"));
    QCOMPARE(listed.at(12).second, QStringLiteral("小黄人笑声"));
    QCOMPARE(listed.at(17).second, QStringLiteral("啄木鸟伍迪的笑声"));
    // init() cleared the log, so this covers the window's start-up too: listing opens no stream.
    QCOMPARE(bassrecorder::calls().filter(QStringLiteral("StreamCreate")), QStringList());
}

void TestBoardService::badCallsChangeNothing_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QVariantList>("arguments");
    QTest::addColumn<QString>("error");
    const QString unknownSound = QStringLiteral("com.vexlow.Tambrel.Error.UnknownSound");
    const QString refused = QStringLiteral("org.freedesktop.DBus.Error.UnknownMethod");
    // The last value is the largest unsigned 32-bit number, which would turn into -1 as a signed
    // int.
    for (const quint32 number : {0u, 100u, 121u, 421u, 4294967295u})
        QTest::addRow("sound %u", number) << "Play" << QVariantList{number} << unknownSound;
    QTest::newRow("number as text") << "Play" << QVariantList{QStringLiteral("101")} << refused;
    // 101 is an int and quint64 a 64-bit type. The call is matched by its exact signature, so
    // neither is converted to what Play takes.
    QTest::newRow("signed number") << "Play" << QVariantList{101} << refused;
    QTest::newRow("wider number") << "Play" << QVariantList{quint64(101)} << refused;
    QTest::newRow("no number") << "Play" << QVariantList{} << refused;
    QTest::newRow("two numbers") << "Play" << QVariantList{101u, 102u} << refused;
    QTest::newRow("argument to StopAll") << "StopAll" << QVariantList{101u} << refused;
    QTest::newRow("argument to ListSounds") << "ListSounds" << QVariantList{true} << refused;
    QTest::newRow("unknown method") << "Press" << QVariantList{101u} << refused;
    // The window's own slots must not be reachable over the bus.
    QTest::newRow("private slot name") << "on_pushButton_101_clicked" << QVariantList{} << refused;
}

void TestBoardService::badCallsChangeNothing()
{
    QFETCH(QString, method);
    QFETCH(QVariantList, arguments);
    QFETCH(QString, error);

    ExposedBoard board(QStringLiteral("board"));
    BusClient client;
    QVERIFY(!client.waitForOwner().isEmpty());
    // Gives the window a playing sound, so that a bad call has something to disturb.
    QCOMPARE(client.call(QStringLiteral("Play"), {101u}).type(), QDBusMessage::ReplyMessage);
    const int before = bassrecorder::calls().size();
    // Taken after the Play, so start holds its channel while its list of calls is empty.
    const Outcome start = outcome(board.window, before);

    const QDBusMessage reply = client.call(method, arguments);
    QCOMPARE(reply.type(), QDBusMessage::ErrorMessage);
    QCOMPARE(reply.errorName(), error);

    const Outcome after = outcome(board.window, before);
    QCOMPARE(after.calls, QStringList());
    QCOMPARE(after.channels, start.channels);
    QCOMPARE(after.pauseCaption, start.pauseCaption);
    // The board still serves.
    QCOMPARE(client.call(QStringLiteral("Stop")).type(), QDBusMessage::ReplyMessage);
    // Channel 1 is the stream from the Play above, and the stop is the one call logged since.
    QCOMPARE(bassrecorder::calls().mid(before), QStringList{QStringLiteral("ChannelStop(1)")});
}

void TestBoardService::floodLeavesTheWindowAnswering()
{
    ExposedBoard board(QStringLiteral("board"));
    BusClient client;
    QVERIFY(!client.waitForOwner().isEmpty());
    const int startupCalls = bassrecorder::calls().size();

    // Two floods of 1000 Play calls sent at once, the sounds in turn; the
    // second is measured, after the first settled what grows only once.
    qint64 residentBefore = 0;
    int filesBefore = 0;
    for (int flood = 0; flood < 2; ++flood) {
        if (flood == 1) {
            residentBefore = residentKiB();
            filesBefore = openFileCount();
        }
        QVector<QDBusPendingCall> pending;
        for (int i = 0; i < 1000; ++i) {
            const int number = soundCatalogue().at(std::size_t(i % 80)).number;
            // asyncCall() returns without waiting, so the 1000 messages are under way together. i
            // % 80 walks the catalogue: 79 is the last sound, 80 the first again.
            pending.append(client.connection().asyncCall(
                client.message(QStringLiteral("Play"), {quint32(number)})));
        }
        // The window answers while the flood is served.
        const QDBusMessage listing = client.call(QStringLiteral("ListSounds"));
        QCOMPARE(listing.type(), QDBusMessage::ReplyMessage);
        QTRY_VERIFY_WITH_TIMEOUT(
            std::all_of(pending.cbegin(), pending.cend(),
                        [](const QDBusPendingCall &call) { return call.isFinished(); }),
            30000);
        for (const QDBusPendingCall &call : qAsConst(pending))
            QVERIFY(!call.isError());
    }
    const QStringList made = bassrecorder::calls().mid(startupCalls);
    QCOMPARE(made.filter(QStringLiteral("StreamCreateFile")).size(), 2000);
    QCOMPARE(made.filter(QStringLiteral("ChannelPlay")).size(), 2000);
    // Two floods of 1000 open 2000 streams with handles from 1 up, so the last call plays handle
    // 2000 and none was dropped or served late.
    QVERIFY(made.last().startsWith(QStringLiteral("ChannelPlay(2000, 1)")));

    // Loose bounds: the remote layer keeps nothing per call, while the
    // window's own list of 1000 streams and the recorder's log grow a little.
    const int filesAfter = openFileCount();
    QVERIFY2(filesAfter <= filesBefore + 2,
             qPrintable(QStringLiteral("%1 -> %2 files").arg(filesBefore).arg(filesAfter)));
    // The limit of 16 MiB over 1000 calls is about 16 KiB for each.
    const qint64 growth = residentKiB() - residentBefore;
    QVERIFY2(growth < 16 * 1024, qPrintable(QStringLiteral("grew %1 KiB").arg(growth)));
}

void TestBoardService::secondBoardDoesNotOwnTheName()
{
    FakePortal portal;
    // The portal has to be running before the first board starts, or that board's requests would
    // not be counted.
    QVERIFY(portal.start());
    BusClient client;
    // Held by pointer so that it can end in the middle of the test while the second board lives
    // on.
    auto first = std::make_unique<ExposedBoard>(QStringLiteral("first"));
    const QString firstName = first->bus.baseService();
    QCOMPARE(client.waitForOwner(), firstName);
    QTRY_COMPARE(portal.calls.filter(QStringLiteral("BindShortcuts")).size(), 1);

    ExposedBoard second(QStringLiteral("second"));
    const QString secondName = second.bus.baseService();
    // The second board serves at its unique name once its request for the
    // name, sent before, has been handled.
    QCOMPARE(client.call(QStringLiteral("ListSounds"), {}, secondName).type(),
             QDBusMessage::ReplyMessage);
    QCOMPARE(client.owner(), firstName);
    // Nor does it bind shortcuts: one key press plays once.
    QTest::qWait(300);
    // The count still includes the first board's session, so 1 means the second asked for none. An
    // absence gives no signal, hence the fixed wait before it.
    QCOMPARE(portal.calls.filter(QStringLiteral("CreateSession")).size(), 1);

    // Calls to the name reach the first board only.
    QCOMPARE(client.call(QStringLiteral("Play"), {101u}).type(), QDBusMessage::ReplyMessage);
    QCOMPARE(WidgetProbe::channels(first->window).size(), 1);
    QCOMPARE(WidgetProbe::channels(second.window).size(), 0);

    // The second board did not queue: when the first ends, nobody owns the name.
    first.reset();
    // Passes as soon as the name is free. The check is repeated after 200 ms, since a queued board
    // would be handed the name by the bus.
    QTRY_VERIFY(client.owner().isEmpty());
    QTest::qWait(200);
    QVERIFY(client.owner().isEmpty());

    // And its window plays as ever.
    QTest::mouseClick(WidgetProbe::ui(second.window)->pushButton_101, Qt::LeftButton);
    QCOMPARE(WidgetProbe::channels(second.window).size(), 1);
}

void TestBoardService::noSessionBus_data()
{
    QTest::addColumn<QString>("address"); // DBUS_SESSION_BUS_ADDRESS; empty: unset
    QTest::newRow("nothing listens") << "unix:path=/nonexistent/tambrel-bus";
    QTest::newRow("garbage address") << "no bus here";
    QTest::newRow("unset") << "";
}

// The program's own start-up against no bus, in a child process so that the
// session bus of this one is not yet connected there.
void TestBoardService::noSessionBus()
{
    QFETCH(QString, address);
    QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    if (!address.isEmpty())
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    // No bus socket where the default address would look either.
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    // Without an address, the D-Bus library may start a bus of its own through the X display, so
    // that way is closed as well.
    environment.remove(QStringLiteral("DISPLAY"));
    environment.insert(QStringLiteral("TST_BOARDSERVICE_CHILD"), QStringLiteral("1"));

    QProcess child;
    child.setProcessEnvironment(environment);
    // Naming the function makes Qt Test run just that one, after initTestCase(). With DISPLAY
    // removed, the window needs the offscreen platform.
    child.start(QCoreApplication::applicationFilePath(),
                {QStringLiteral("noSessionBusChild"), QStringLiteral("-platform"),
                 QStringLiteral("offscreen")});
    QVERIFY(child.waitForFinished(30000));
    const QByteArray output = child.readAllStandardOutput();
    const QByteArray errors = child.readAllStandardError();
    // A crash is told apart from failed checks, which Qt Test reports through the exit code.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QVERIFY2(child.exitCode() == 0, output.constData());
    // A skipped test also exits with 0, so the PASS line proves that the child really ran its
    // checks.
    QVERIFY2(output.contains("PASS   : TestBoardService::noSessionBusChild()"), output.constData());
    // Start-up without a bus must stay silent: a warning that mentions a bus, in upper or lower
    // case, fails the test.
    QVERIFY2(!errors.toLower().contains("bus"), errors.constData());
}

void TestBoardService::noSessionBusChild()
{
    // In an ordinary run this function is called like the others, where a bus is present and the
    // checks below would fail.
    if (qEnvironmentVariableIsEmpty("TST_BOARDSERVICE_CHILD"))
        QSKIP("runs in the child process of noSessionBus");
    Widget window;
    QVERIFY(!QDBusConnection::sessionBus().isConnected());
    // Gets a connection that never opened and has to return without disturbing the window.
    exposeBoard(&window, QDBusConnection::sessionBus());
    window.show();
    QVERIFY(QTest::qWaitForWindowActive(&window));
    const int startupCalls = bassrecorder::calls().size();
    QTest::mouseClick(WidgetProbe::ui(window)->pushButton_101, Qt::LeftButton);
    QTest::qWait(100);
    QStringList calls = bassrecorder::calls().mid(startupCalls);
    calls.replaceInStrings(WidgetProbe::appDir(window), QStringLiteral("APP"));
    // The whole log since start-up: one stream opened with handle 1, then played.
    QCOMPARE(calls,
             (QStringList{QStringLiteral("StreamCreateFile(0, APP/mp3/101.mp3, 0, 0, 0) = 1"),
                          QStringLiteral("ChannelPlay(1, 1)")}));
}

// QApplication takes the -platform option that noSessionBus() passes, and Qt Test the function
// name.
QTEST_MAIN(TestBoardService)
#include "tst_boardservice.moc"
