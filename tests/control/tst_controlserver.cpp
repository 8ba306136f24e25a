/*
 * Presses a board of logging buttons through loopback HTTP and OSC, and checks that malformed or
 * excess input presses nothing. init() builds the buttons, whose clicks land in pressed_, and
 * starts a ControlServer on a port freePort() found; the helpers then send raw bytes from client
 * sockets. An HTTP test reads the status code, while OSC has no reply and shows its effect in
 * pressed_ alone. A click can run after the answer has gone out, so expected clicks are polled
 * while Qt's event loop runs. The flood and stall tests also compare resources before and after
 * the load.
 */
#include "boardactions.h"
#include "controlserver.h"
#include "httpcontrol.h"

#include <osc/OscOutboundPacketStream.h>

#include <QDir>
#include <QPushButton>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <thread>
#include <vector>

// The control's servers on loopback pressing a board of plain buttons, one
// per action, from outside: raw HTTP requests and OSC datagrams.
class TestControlServer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs init() and cleanup() around each test function and each data row, so no row
    // inherits clicks or a server from the one before.
    void init();
    void cleanup();
    void actionPressesItsButton_data();
    void actionPressesItsButton();
    void badRequestChangesNothing_data();
    void badRequestChangesNothing();
    void badPacketChangesNothing_data();
    void badPacketChangesNothing();
    void catalogueIsServed();
    void takenPortLeavesBoardWithout_data();
    void takenPortLeavesBoardWithout();
    void secondBoardGoesWithout();
    void busyBoardRefusesBeyondItsQueue();
    void floodLeavesBoardAnswering();
    void stalledConnectionsAreCut();

private:
    // Declared before server_ and so destroyed after it, because the server is given a raw pointer
    // to this widget. The buttons are its children and go with it.
    std::unique_ptr<QWidget> board_;
    QStringList pressed_; // object names of the buttons clicked, in order
    std::unique_ptr<ControlServer> server_;
    quint16 port_ = 0;
};

namespace {

const QHostAddress kIPv4(QHostAddress::LocalHost);
const QHostAddress kIPv6(QHostAddress::LocalHostIPv6);

quint16 freePort()
{
    // Free on TCP and UDP, both addresses, at the time of asking.
    for (;;) {
        // Port 0 lets the system choose a TCP port on 127.0.0.1. The probe then closes, as its
        // number is what the other three sockets need.
        QTcpServer probe;
        probe.listen(kIPv4, 0);
        const quint16 port = probe.serverPort();
        probe.close();
        QTcpServer tcp6;
        QUdpSocket udp4, udp6;
        // If one of the three fails, the loop asks for another port. On success the destructors
        // release the sockets, so that the caller can bind the port.
        if (tcp6.listen(kIPv6, port) && udp4.bind(kIPv4, port) && udp6.bind(kIPv6, port))
            return port;
    }
}

// Each header in extraHeaders must end in CRLF, since the closing blank line follows directly.
// Connection: close asks the server to hang up after its answer, which is how catalogueIsServed()
// finds the end.
QByteArray request(const QByteArray &method, const QByteArray &path, quint16 port,
                   const QByteArray &extraHeaders = {})
{
    return method + ' ' + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
           "\r\nConnection: close\r\n" + extraHeaders + "\r\n";
}

// Sends `raw` on a fresh connection and reads the status line of the answer:
// 0 when none came.
int statusOf(const QByteArray &raw, quint16 port, const QHostAddress &address = kIPv4)
{
    // The waitFor calls need no event loop, so this also works in a plain std::thread. On the
    // board's thread it blocks that thread, and the answer must come from another one.
    QTcpSocket socket;
    socket.connectToHost(address, port);
    if (!socket.waitForConnected(2000))
        return 0;
    socket.write(raw);
    socket.waitForBytesWritten(2000);
    QByteArray answer;
    while (!answer.contains("\r\n") && socket.waitForReadyRead(3000))
        answer += socket.readAll();
    // "HTTP/1.1 204 No Content" splits into the version, 204 and the rest, giving 204. An empty
    // answer splits into one empty part and gives 0.
    const QList<QByteArray> statusLine = answer.left(answer.indexOf("\r\n")).split(' ');
    return statusLine.size() >= 2 && statusLine[0].startsWith("HTTP/1.") ? statusLine[1].toInt()
                                                                         : 0;
}

QByteArray oscMessage(const char *address, int argument = 0)
{
    // The stream only writes into this buffer, so the bytes are copied out on return.
    // "/tambrel/play" with 101 takes 24 bytes: 16 for the padded address, 4 for the type tag, 4
    // for the integer.
    char buffer[128];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream << osc::BeginMessage(address);
    // 0 stands for no argument, so a message that really carries 0 can't be built here.
    if (argument)
        stream << argument;
    stream << osc::EndMessage;
    return QByteArray(stream.Data(), int(stream.Size()));
}

void sendDatagram(const QByteArray &packet, quint16 port, const QHostAddress &address = kIPv4)
{
    QUdpSocket socket;
    socket.writeDatagram(packet, address, port);
}

// Wine keeps host descriptors cached past the close of a handle: only a
// Linux kernel's count says whether the servers leak. Elsewhere it is 0.
int openDescriptors()
{
    if (QSysInfo::kernelType() != QLatin1String("linux"))
        return 0;
    // Sockets appear here as links without a target file, which QDir lists only under the System
    // filter.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

// The sanitizers keep what they learn of every access: memory means
// something in plain builds only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryIsOurs = false;
#else
// When false, the bound on memory growth in floodLeavesBoardAnswering() is not applied.
constexpr bool kMemoryIsOurs = true;
#endif

long residentKiB()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    // The second field counts resident pages, taken as 4 KiB each: 5000 pages give 20000 KiB.
    return statm.readAll().split(' ').value(1).toLong() * 4;
}

} // namespace

void TestControlServer::init()
{
    board_ = std::make_unique<QWidget>();
    pressed_.clear();
    for (const BoardAction &action : boardActions()) {
        auto *button = new QPushButton(board_.get());
        button->setObjectName(action.buttonName);
        connect(button, &QPushButton::clicked, this,
                [this, name = action.buttonName] { pressed_.append(name); });
    }
    port_ = freePort();
    server_ = std::make_unique<ControlServer>(board_.get());
    QVERIFY(server_->listen(port_));
}

void TestControlServer::cleanup()
{
    // The server goes before the board it points to.
    server_.reset();
    board_.reset();
}

void TestControlServer::actionPressesItsButton_data()
{
    QTest::addColumn<bool>("overOsc");
    QTest::addColumn<bool>("ipv6");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("action");

    QTest::newRow("GET play, IPv4") << false << false << QByteArray("GET") << "play-101";
    QTest::newRow("POST play, IPv6") << false << true << QByteArray("POST") << "play-420";
    QTest::newRow("GET pause-resume") << false << false << QByteArray("GET") << "pause-resume";
    QTest::newRow("POST stop") << false << false << QByteArray("POST") << "stop";
    QTest::newRow("GET stop-all, IPv6") << false << true << QByteArray("GET") << "stop-all";
    QTest::newRow("OSC play, IPv4") << true << false << QByteArray() << "play-215";
    QTest::newRow("OSC play, IPv6") << true << true << QByteArray() << "play-301";
    QTest::newRow("OSC pause-resume") << true << false << QByteArray() << "pause-resume";
    QTest::newRow("OSC stop, IPv6") << true << true << QByteArray() << "stop";
    QTest::newRow("OSC stop-all") << true << false << QByteArray() << "stop-all";
}

void TestControlServer::actionPressesItsButton()
{
    QFETCH(bool, overOsc);
    QFETCH(bool, ipv6);
    QFETCH(QByteArray, method);
    QFETCH(QString, action);

    // Null for an action missing from the table, so a mistyped row fails here and not at the
    // dereference below.
    const BoardAction *pressed = boardAction(action);
    QVERIFY(pressed);
    const QHostAddress address = ipv6 ? kIPv6 : kIPv4;
    const bool isSound = action.startsWith(QLatin1String("play-"));
    // "play-101" gives 101 after its five-character prefix. Other actions give 0, which makes
    // oscMessage() leave the argument out.
    const int number = isSound ? action.mid(5).toInt() : 0;
    if (overOsc) {
        const QByteArray oscAddress =
            "/tambrel/" + (isSound ? QByteArray("play") : action.toLatin1());
        sendDatagram(oscMessage(oscAddress.constData(), number), port_, address);
    } else {
        const QByteArray path =
            isSound ? "/play/" + QByteArray::number(number) : '/' + action.toLatin1();
        const QByteArray host = (ipv6 ? "[::1]:" : "localhost:") + QByteArray::number(port_);
        QCOMPARE(statusOf(method + ' ' + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                          port_, address),
                 204);
    }
    // The 204 can arrive before the click has run, hence the polling. Comparing the whole list
    // also catches a wrong or doubled press.
    QTRY_COMPARE(pressed_, QStringList{pressed->buttonName});
}

void TestControlServer::badRequestChangesNothing_data()
{
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<int>("status");

    // %1 stands for the port.
    const auto add = [](const char *name, const QByteArray &raw, int status) {
        QTest::newRow(name) << raw << status;
    };
    // A well-formed number that is no sound gives 404, even one too large for 32 bits; text in its
    // place gives 400.
    add("unknown number", "GET /play/121 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n", 404);
    add("number as text", "GET /play/abc HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n", 400);
    add("number out of range", "GET /play/99999999999 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n", 404);
    add("wrong method", "DELETE /stop-all HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n", 405);
    add("unknown path", "GET /volume HTTP/1.1\r\nHost: 127.0.0.1:%1\r\n\r\n", 404);
    add("oversized header",
        "GET /stop-all HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nX-Filler: " + QByteArray(20000, 'x') +
            "\r\n\r\n",
        431);
    add("oversized body",
        "POST /stop-all HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nContent-Length: 10000\r\n\r\n" +
            QByteArray(10000, 'x'),
        413);
    // The library takes no answer in the middle of a body: the connection
    // is closed unanswered (0) once the body outgrows the limit.
    add("oversized chunked body",
        "POST /stop-all HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "1400\r\n" +
            QByteArray(0x1400, 'x') + "\r\n0\r\n\r\n",
        0);
    add("no Host, HTTP/1.0", "GET /stop-all HTTP/1.0\r\n\r\n", 403);
    add("no Host, HTTP/1.1", "GET /stop-all HTTP/1.1\r\n\r\n", 403);
    add("foreign Host", "GET /stop-all HTTP/1.1\r\nHost: example.com:%1\r\n\r\n", 403);
    add("rebinding Host", "POST /play/101 HTTP/1.1\r\nHost: evil.example:%1\r\n\r\n", 403);
    add("Origin",
        "POST /play/101 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nOrigin: http://127.0.0.1:9\r\n\r\n", 403);
    add("Sec-Fetch-Site cross-site",
        "GET /play/101 HTTP/1.1\r\nHost: 127.0.0.1:%1\r\nSec-Fetch-Site: cross-site\r\n\r\n", 403);
    add("Sec-Fetch-Site same-site",
        "GET /play/101 HTTP/1.1\r\nHost: localhost:%1\r\nSec-Fetch-Site: same-site\r\n\r\n", 403);
    add("not HTTP", "HELLO\r\n\r\n", 0);
    // The explicit length keeps the zero bytes; without it the array would end at the first one.
    add("TLS", QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15), 0);
}

void TestControlServer::badRequestChangesNothing()
{
    QFETCH(QByteArray, raw);
    QFETCH(int, status);

    // The rows are built before init() has chosen a port, so the marker is filled in here. Rows
    // without it stay unchanged.
    raw.replace("%1", QByteArray::number(port_));
    QCOMPARE(statusOf(raw, port_), status);
    // A good request after it is the only press.
    QCOMPARE(statusOf(request("POST", "/stop", port_), port_), 204);
    // pushButton_4 is the stop button. A click caused by the bad request would come first and keep
    // the list from ever matching.
    QTRY_COMPARE(pressed_, QStringList{QStringLiteral("pushButton_4")});
    // The comparison above passes at the first match, so a late extra click needs time to show.
    QTest::qWait(50);
    QCOMPARE(pressed_.size(), 1);
}

void TestControlServer::badPacketChangesNothing_data()
{
    QTest::addColumn<QByteArray>("packet");

    // Tagged f, a float, where oscMessage() writes the integer tag i. The length of 24 is given
    // because the literal contains zero bytes.
    QTest::newRow("wrong type tag") << QByteArray("/tambrel/play\0\0\0,f\0\0\x42\xca\0\0", 24);
    QTest::newRow("unknown sound") << oscMessage("/tambrel/play", 121);
    QTest::newRow("unknown address") << oscMessage("/tambrel/volume", 3);
    // The full message has 24 bytes; the first 20 hold the address and type tag, and the integer
    // is lost.
    QTest::newRow("cut short") << oscMessage("/tambrel/play", 101).left(20);
    // The message alone is 24 bytes. One more makes 25, and OSC packet sizes are multiples of
    // four.
    QTest::newRow("odd size") << oscMessage("/tambrel/stop-all") + 'x';
    QTest::newRow("garbage") << QByteArray(512, '\xfe');
    QTest::newRow("empty") << QByteArray();
}

void TestControlServer::badPacketChangesNothing()
{
    QFETCH(QByteArray, packet);
    sendDatagram(packet, port_);
    sendDatagram(packet, port_, kIPv6);
    sendDatagram(oscMessage("/tambrel/stop"), port_);
    QTRY_COMPARE(pressed_, QStringList{QStringLiteral("pushButton_4")});
    QTest::qWait(50);
    QCOMPARE(pressed_.size(), 1);
}

void TestControlServer::catalogueIsServed()
{
    QTcpSocket socket;
    socket.connectToHost(kIPv4, port_);
    QVERIFY(socket.waitForConnected(2000));
    socket.write(request("GET", "/sounds", port_));
    QByteArray answer;
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 200"), answer.left(80).constData());
    QVERIFY(answer.contains("Content-Type: application/json; charset=utf-8\r\n"));
    // The 4 skips the CRLF pair that ends the headers. A body that fails to parse yields an empty
    // array, so the size check catches that too.
    const QByteArray body = answer.mid(answer.indexOf("\r\n\r\n") + 4);
    QCOMPARE(QJsonDocument::fromJson(body).array().size(), 80);
    QVERIFY(pressed_.isEmpty());
}

void TestControlServer::takenPortLeavesBoardWithout_data()
{
    QTest::addColumn<bool>("udp");
    QTest::addColumn<bool>("ipv6");
    QTest::newRow("TCP on 127.0.0.1") << false << false;
    QTest::newRow("UDP on 127.0.0.1") << true << false;
    QTest::newRow("TCP on ::1") << false << true;
    QTest::newRow("UDP on ::1") << true << true;
}

void TestControlServer::takenPortLeavesBoardWithout()
{
    QFETCH(bool, udp);
    QFETCH(bool, ipv6);

    server_.reset();
    const quint16 port = freePort();
    QTcpServer tcp;
    QUdpSocket datagrams;
    // DontShareAddress keeps the port exclusive; on some platforms a second bind could otherwise
    // succeed, and listen() with it.
    QVERIFY(udp ? datagrams.bind(ipv6 ? kIPv6 : kIPv4, port, QAbstractSocket::DontShareAddress)
                : tcp.listen(ipv6 ? kIPv6 : kIPv4, port));

    ControlServer server(board_.get());
    QVERIFY(!server.listen(port));
    QVERIFY(!server.isListening());
    // Nothing half-open on the other addresses.
    if (udp || ipv6)
        QCOMPARE(statusOf(request("GET", "/stop", port), port), 0);
    // A server left bound to UDP on ::1 would press stop here. In the row that occupies that
    // address, the datagram ends in the test's own socket.
    sendDatagram(oscMessage("/tambrel/stop"), port, kIPv6);
    QTest::qWait(100);
    QVERIFY(pressed_.isEmpty());
}

void TestControlServer::secondBoardGoesWithout()
{
    QWidget secondBoard;
    ControlServer second(&secondBoard);
    QVERIFY(!second.listen(port_));

    // The 204 means the stop was accepted before the datagram is sent, which fixes the order of
    // the two clicks expected below.
    QCOMPARE(statusOf(request("GET", "/stop", port_), port_, kIPv6), 204);
    sendDatagram(oscMessage("/tambrel/stop-all"), port_);
    QTRY_COMPARE(pressed_,
                 (QStringList{QStringLiteral("pushButton_4"), QStringLiteral("pushButton_6")}));
}

void TestControlServer::busyBoardRefusesBeyondItsQueue()
{
    // The board's thread is busy (here: blocked joining the client) while a
    // deck keeps pressing.
    QVector<int> statuses;
    // This thread alone writes statuses, and it is read after join(), so no lock is needed.
    std::thread deck([&] {
        for (int i = 0; i < 100; ++i)
            statuses.append(statusOf(request("GET", "/play/101", port_), port_));
    });
    // The board's event loop stands still until this returns, so accepted presses pile up: 64
    // requests get 204, the other 36 get 503.
    deck.join();

    QCOMPARE(statuses.count(204), 64);
    QCOMPARE(statuses.count(503), 36);
    QTRY_COMPARE(pressed_.size(), 64);
    // Caught up: pressing works again.
    QCOMPARE(statusOf(request("GET", "/stop", port_), port_), 204);
    QTRY_COMPARE(pressed_.size(), 65);
}

void TestControlServer::floodLeavesBoardAnswering()
{
    const auto flood = [this] {
        // 1 000 presses in about a second, on fresh connections and datagrams,
        // while the board's thread goes on with its own events.
        QElapsedTimer clock;
        clock.start();
        qint64 longestGap = 0, last = 0;
        QTimer tick;
        // The timer fires on the board's thread, so a late tick shows how long it was held up:
        // ticks at 5, 10 and 130 ms give a gap of 120.
        connect(&tick, &QTimer::timeout, this, [&] {
            longestGap = std::max(longestGap, clock.elapsed() - last);
            last = clock.elapsed();
        });
        tick.start(5);
        std::atomic<int> answered{0};
        std::vector<std::thread> decks;
        // 4 threads x 125 rounds x 2 presses, one by HTTP and one by OSC, make the 1000. Threads 0
        // and 1 send their requests over IPv4, 2 and 3 over IPv6.
        for (int d = 0; d < 4; ++d)
            decks.emplace_back([&, d] {
                QElapsedTimer pace;
                pace.start();
                for (int i = 0; i < 125; ++i) {
                    if (statusOf(request("POST", d % 2 ? "/stop" : "/pause-resume", port_), port_,
                                 d < 2 ? kIPv4 : kIPv6) != 0)
                        ++answered;
                    sendDatagram(oscMessage("/tambrel/stop-all"), port_);
                    // Due times count from the thread's start, so 125 rounds of 8 ms fill one
                    // second and a slow round doesn't push back the later ones.
                    const qint64 due = (i + 1) * 8;
                    if (pace.elapsed() < due)
                        QThread::msleep(ulong(due - pace.elapsed()));
                }
            });
        // qWait() runs the board's events; a plain sleep would stop the ticks and the clicks. The
        // 20 s limit ends the wait if answers go missing.
        while (answered < 500 && clock.elapsed() < 20000)
            QTest::qWait(10);
        // The threads hold references to locals of this lambda, so they must end before it
        // returns.
        for (std::thread &deck : decks)
            deck.join();
        QTest::qWait(50);
        return std::make_pair(int(answered), longestGap);
    };

    flood(); // the first flood grows what the servers keep for good
    const int descriptors = openDescriptors();
    const long memory = residentKiB();
    const auto [answered, longestGap] = flood();
    QCOMPARE(answered, 500);
    QVERIFY2(
        longestGap < 500,
        qPrintable(QStringLiteral("the board's thread stood still for %1 ms").arg(longestGap)));
    QTRY_COMPARE(openDescriptors(), descriptors);
    // 2048 KiB over 1000 presses allows about 2 KiB each.
    QVERIFY2(!kMemoryIsOurs || residentKiB() - memory < 2048,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(residentKiB() - memory)));
}

void TestControlServer::stalledConnectionsAreCut()
{
    const int descriptors = openDescriptors();
    // More than the server lets in, each with half a request, then silence.
    std::vector<std::unique_ptr<QTcpSocket>> stalled;
    for (unsigned i = 0; i < HttpControl::kMaxConnections + 8; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(kIPv4, port_);
        QVERIFY(socket->waitForConnected(2000));
        // Stops inside the Host header, so the request never completes and nothing may be pressed.
        socket->write("GET /stop HTTP/1.1\r\nHost: 127.0.0");
        socket->waitForBytesWritten(1000);
        stalled.push_back(std::move(socket));
    }
    // Each is closed once it has been idle too long, those beyond the limit
    // after waiting for a place; none pressed anything.
    const qint64 deadline = qint64(2 * HttpControl::kIdleTimeoutSeconds + 3) * 1000;
    // The deadline covers two idle timeouts, one for the connections let in first and one for
    // those that take their places, plus 3 s. A timeout of 10 s would give 23000 ms.
    QElapsedTimer clock;
    clock.start();
    // waitForDisconnected() returns false on a socket that is already closed, hence the state
    // check.
    for (const auto &socket : stalled)
        if (socket->state() == QAbstractSocket::ConnectedState)
            QVERIFY(socket->waitForDisconnected(int(deadline - clock.elapsed())));
    QVERIFY(clock.elapsed() < deadline);
    // Releases the client side's descriptors, which would otherwise count in the last comparison.
    stalled.clear();
    QCOMPARE(statusOf(request("GET", "/stop", port_), port_), 204);
    QTRY_COMPARE(pressed_, QStringList{QStringLiteral("pushButton_4")});
    QTRY_COMPARE(openDescriptors(), descriptors);
}

// Creates the QApplication that the buttons need. The moc file is included because the Q_OBJECT
// class is defined in this source.
QTEST_MAIN(TestControlServer)
#include "tst_controlserver.moc"
