/*
 * Hands made-up requests, packets and the sound list directly to answerRequest(), oscAction() and
 * catalogueJson(), and compares the results with tables of expected values. An HTTP row begins
 * with deckRequest() and alters what the row is about, so the difference from an accepted row
 * explains the status. An OSC packet has no status to compare: it is judged by the action it
 * yields, or by yielding none. Both tables name an expected action by its id. The slots share no
 * state, so each can be run alone.
 */
#include "boardactions.h"
#include "controlrequest.h"
#include "oscmessage.h"
#include "soundcatalogue.h"

#include <osc/OscOutboundPacketStream.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <functional>

// The control's rule for an HTTP request and an OSC packet, without a server:
// every status, the browser's requests refused, every packet that asks for
// nothing ignored.
class TestControlRules : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test finds the table by the _data suffix and calls requestAnswer() once for each row;
    // renaming one without the other breaks the pair.
    void requestAnswer_data();
    void requestAnswer();
    void catalogueListsEverySound();
    void oscPacket_data();
    void oscPacket();
};

// Lets a ControlRequest be stored in a test column and fetched again. It has to stand at global
// scope, outside the unnamed namespace below, and before the first use.
Q_DECLARE_METATYPE(ControlRequest)

namespace {

// The Host texts in the table spell this port out as digits, so a new value here has to be carried
// into those as well, or accepted rows turn into 403.
constexpr quint16 kPort = 8767;

// A request as curl or a deck sends it.
ControlRequest deckRequest(const char *method, const char *path)
{
    // Fields not set here stay as ControlRequest initialises them; rows about an Origin,
    // Sec-Fetch-Site or a body set those themselves through changed().
    ControlRequest request;
    request.method = method;
    request.path = path;
    request.host = "127.0.0.1:8767";
    request.port = kPort;
    return request;
}

// Takes the request by value, so the change touches this copy and no other row.
ControlRequest changed(ControlRequest request, const std::function<void(ControlRequest &)> &change)
{
    change(request);
    return request;
}

// Builds one complete message. The callback streams the arguments between begin and end, and
// oscpack derives the type tags from their C++ types: 101 gives an i, 101.0f an f, "101" an s.
QByteArray oscMessage(const char *address,
                      const std::function<void(osc::OutboundPacketStream &)> &arguments = {})
{
    char buffer[256];
    osc::OutboundPacketStream stream(buffer, sizeof buffer);
    stream << osc::BeginMessage(address);
    // Calling an empty std::function throws, and messages without arguments leave it empty.
    if (arguments)
        arguments(stream);
    stream << osc::EndMessage;
    // Copies the bytes out, since the stream writes into the local buffer. The length is passed
    // because a packet contains NULs.
    return QByteArray(stream.Data(), int(stream.Size()));
}

} // namespace

void TestControlRules::requestAnswer_data()
{
    QTest::addColumn<ControlRequest>("request");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("action");

    using R = ControlRequest;
    // These three helpers each return a change for changed(). The inner lambda keeps just the
    // pointer, which suits the string literals passed here.
    const auto host = [](const char *value) {
        return [value](R &r) { r.host = QByteArray(value); };
    };
    const auto fetchSite = [](const char *value) {
        return [value](R &r) { r.fetchSite = QByteArray(value); };
    };
    const auto body = [](quint64 bytes) { return [bytes](R &r) { r.bodyBytes = bytes; }; };

    QTest::newRow("GET play") << deckRequest("GET", "/play/101") << 204 << "play-101";
    QTest::newRow("POST play with a body")
        << changed(deckRequest("POST", "/play/420"), body(2)) << 204 << "play-420";
    QTest::newRow("localhost") << changed(deckRequest("GET", "/play/301"), host("localhost:8767"))
                               << 204 << "play-301";
    QTest::newRow("LocalHost in capitals")
        << changed(deckRequest("GET", "/stop"), host("LocalHost:8767")) << 204 << "stop";
    QTest::newRow("IPv6 loopback")
        << changed(deckRequest("POST", "/stop"), host("[::1]:8767")) << 204 << "stop";
    QTest::newRow("pause-resume") << deckRequest("GET", "/pause-resume") << 204 << "pause-resume";
    QTest::newRow("stop-all") << deckRequest("POST", "/stop-all") << 204 << "stop-all";
    // Typed into the address bar by the host himself.
    QTest::newRow("Sec-Fetch-Site none")
        << changed(deckRequest("GET", "/stop"), fetchSite("none")) << 204 << "stop";
    QTest::newRow("body at the limit")
        << changed(deckRequest("POST", "/stop"), body(kControlBodyLimit)) << 204 << "stop";
    // A Host without a port stands for port 80, HTTP's default, so it matches here; the row "port
    // left out" below has the same form on 8767 and is refused.
    QTest::newRow("port 80 left out of Host") << changed(deckRequest("GET", "/stop"), [](R &r) {
        r.host = QByteArray("localhost");
        r.port = 80;
    }) << 204 << "stop";
    QTest::newRow("GET sounds") << deckRequest("GET", "/sounds") << 200 << "";
    QTest::newRow("HEAD sounds") << deckRequest("HEAD", "/sounds") << 200 << "";

    // Unknown sounds and paths.
    QTest::newRow("unknown number") << deckRequest("GET", "/play/121") << 404 << "";
    // A well-formed number that belongs to no sound is 404, unlike the malformed ones below, which
    // are 400.
    QTest::newRow("number 0") << deckRequest("GET", "/play/0") << 404 << "";
    // 4294967397 is 2^32 + 101: cut to 32 bits it would become 101, a known sound, and give 204.
    QTest::newRow("number out of range") << deckRequest("GET", "/play/4294967397") << 404 << "";
    QTest::newRow("number as text") << deckRequest("GET", "/play/one") << 400 << "";
    QTest::newRow("negative number") << deckRequest("GET", "/play/-101") << 400 << "";
    // A conversion such as strtol accepts the sign and would find sound 101.
    QTest::newRow("signed number") << deckRequest("GET", "/play/+101") << 400 << "";
    QTest::newRow("no number") << deckRequest("GET", "/play/") << 400 << "";
    QTest::newRow("number and more") << deckRequest("GET", "/play/101/x") << 400 << "";
    // The id is what the action column holds for /play/101, but it is not itself a path.
    QTest::newRow("action id as path") << deckRequest("GET", "/play-101") << 404 << "";
    QTest::newRow("trailing slash") << deckRequest("GET", "/stop/") << 404 << "";
    QTest::newRow("root") << deckRequest("GET", "/") << 404 << "";
    QTest::newRow("unknown path") << deckRequest("GET", "/volume") << 404 << "";

    // Methods.
    QTest::newRow("DELETE an action") << deckRequest("DELETE", "/stop") << 405 << "";
    QTest::newRow("PUT a sound") << deckRequest("PUT", "/play/101") << 405 << "";
    // HEAD is accepted for the catalogue, which is only read, but not for an action.
    QTest::newRow("HEAD an action") << deckRequest("HEAD", "/stop-all") << 405 << "";
    QTest::newRow("POST sounds") << deckRequest("POST", "/sounds") << 405 << "";

    // The limit is inclusive: kControlBodyLimit bytes still give 204, one more gives 413.
    QTest::newRow("body over the limit")
        << changed(deckRequest("POST", "/stop"), body(kControlBodyLimit + 1)) << 413 << "";

    // What a page in the host's browser could send.
    QTest::newRow("no Host") << changed(deckRequest("GET", "/stop"), [](R &r) { r.host.reset(); })
                             << 403 << "";
    QTest::newRow("foreign Host") << changed(deckRequest("GET", "/stop"), host("example.com:8767"))
                                  << 403 << "";
    QTest::newRow("rebinding Host")
        << changed(deckRequest("POST", "/play/101"), host("evil.example:8767")) << 403 << "";
    // The Host begins with a loopback name and ends with the right port, so comparing only the
    // start or the end would let it through.
    QTest::newRow("loopback name as prefix")
        << changed(deckRequest("GET", "/stop"), host("localhost.evil.example:8767")) << 403 << "";
    QTest::newRow("another port") << changed(deckRequest("GET", "/stop"), host("127.0.0.1:8768"))
                                  << 403 << "";
    QTest::newRow("port left out")
        << changed(deckRequest("GET", "/stop"), host("127.0.0.1")) << 403 << "";
    QTest::newRow("Origin") << changed(deckRequest("POST", "/play/101"), [](R &r) {
        r.hasOrigin = true;
    }) << 403 << "";
    QTest::newRow("cross-site") << changed(deckRequest("GET", "/play/101"), fetchSite("cross-site"))
                                << 403 << "";
    QTest::newRow("same-site") << changed(deckRequest("GET", "/play/101"), fetchSite("same-site"))
                               << 403 << "";
    // Even same-origin is refused, and for the catalogue as well as for actions; of the
    // Sec-Fetch-Site values in this table only none passes.
    QTest::newRow("same-origin") << changed(deckRequest("GET", "/sounds"), fetchSite("same-origin"))
                                 << 403 << "";
    // A page learns nothing from the other statuses.
    QTest::newRow("browser's unknown path")
        << changed(deckRequest("GET", "/volume"), fetchSite("cross-site")) << 403 << "";
    // Two reasons to refuse meet here. The 403 has to win over the 413, so the browser check must
    // come before the size check.
    QTest::newRow("browser's large body") << changed(deckRequest("POST", "/stop"), [](R &r) {
        r.hasOrigin = true;
        r.bodyBytes = kControlBodyLimit + 1;
    }) << 403 << "";
}

void TestControlRules::requestAnswer()
{
    QFETCH(ControlRequest, request);
    QFETCH(int, status);
    QFETCH(QString, action);

    const ControlAnswer answer = answerRequest(request);
    QCOMPARE(answer.status, status);
    // A missing action becomes a null QString, which Qt compares as equal to an empty one.
    QCOMPARE(answer.action ? answer.action->id : QString(), action);
    // The catalogue goes with status 200 and no other, so it is derived here instead of having a
    // column.
    QCOMPARE(answer.catalogue, status == 200);
}

void TestControlRules::catalogueListsEverySound()
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(catalogueJson(), &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const QJsonArray sounds = document.array();
    // Comes before the loop because QCOMPARE leaves the function on a mismatch; the loop can then
    // index both lists with the same i. The order of the entries is thereby checked too.
    QCOMPARE(sounds.size(), int(soundCatalogue().size()));
    for (int i = 0; i < sounds.size(); ++i) {
        const SoundEntry &entry = soundCatalogue()[size_t(i)];
        QCOMPARE(sounds[i].toObject().value(QStringLiteral("number")).toInt(), entry.number);
        QCOMPARE(sounds[i].toObject().value(QStringLiteral("caption")).toString(),
                 plainCaption(entry.caption));
    }
    // One line, no mnemonic: what a deck's label can show.
    QCOMPARE(sounds[0].toObject().value(QStringLiteral("caption")).toString(),
             QStringLiteral("小号"));
}

void TestControlRules::oscPacket_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("action");

    using Stream = osc::OutboundPacketStream;
    QTest::newRow("play 101") << oscMessage("/tambrel/play", [](Stream &s) { s << 101; })
                              << "play-101";
    QTest::newRow("play 420") << oscMessage("/tambrel/play", [](Stream &s) { s << 420; })
                              << "play-420";
    QTest::newRow("pause-resume") << oscMessage("/tambrel/pause-resume") << "pause-resume";
    QTest::newRow("stop") << oscMessage("/tambrel/stop") << "stop";
    QTest::newRow("stop-all") << oscMessage("/tambrel/stop-all") << "stop-all";

    // Wrong type tags.
    QTest::newRow("play as float")
        << oscMessage("/tambrel/play", [](Stream &s) { s << 101.0f; }) << "";
    QTest::newRow("play as string")
        << oscMessage("/tambrel/play", [](Stream &s) { s << "101"; }) << "";
    // oscpack still writes a type tag string here, a lone comma, so this differs from "play
    // without type tags" below.
    QTest::newRow("play without number") << oscMessage("/tambrel/play") << "";
    QTest::newRow("play with two numbers")
        << oscMessage("/tambrel/play", [](Stream &s) { s << 101 << 102; }) << "";
    QTest::newRow("stop with a number")
        << oscMessage("/tambrel/stop", [](Stream &s) { s << 1; }) << "";
    // Unknown sounds and addresses.
    QTest::newRow("unknown sound")
        << oscMessage("/tambrel/play", [](Stream &s) { s << 121; }) << "";
    QTest::newRow("negative sound")
        << oscMessage("/tambrel/play", [](Stream &s) { s << -101; }) << "";
    QTest::newRow("action id as address") << oscMessage("/tambrel/play-101") << "";
    QTest::newRow("unknown address") << oscMessage("/tambrel/volume") << "";
    QTest::newRow("another program's address") << oscMessage("/other/stop") << "";
    QTest::newRow("prefix alone") << oscMessage("/tambrel/") << "";

    // Malformed.
    const QByteArray play = oscMessage("/tambrel/play", [](Stream &s) { s << 101; });
    QTest::newRow("empty") << QByteArray() << "";
    // The whole message is 24 bytes: 16 for the padded address, 4 for the tags, 4 for the number.
    // Cutting 4 leaves a tag that promises a number which is not there.
    QTest::newRow("cut short") << play.left(play.size() - 4) << "";
    QTest::newRow("not a multiple of four") << play + QByteArray("\0", 1) << "";
    // Exactly 16 characters, so the length is a multiple of four, but no NUL ends the address
    // within it. Reading on for one would run past the packet.
    QTest::newRow("address never ends") << QByteArray("/tambrel/stop-al") << "";
    // Senders older than type tags leave them out when there are no arguments.
    QTest::newRow("no type tags") << QByteArray("/tambrel/stop\0\0\0", 16) << "stop";
    // The address with its padding takes 16 bytes, then comes 0 0 0 'e', which is 101 as a
    // big-endian int32. Without a tag to say so, it must not be taken as the number.
    QTest::newRow("play without type tags") << QByteArray("/tambrel/play\0\0\0\0\0\0e", 20) << "";
    QTest::newRow("type tag without its number")
        << QByteArray("/tambrel/play\0\0\0,i\0\0", 20) << "";
    // 64 bytes is a multiple of four, so the length alone does not rule this out.
    QTest::newRow("garbage") << QByteArray(64, '\xff') << "";
    char buffer[256];
    Stream bundle(buffer, sizeof buffer);
    // The message inside would be obeyed if sent alone; wrapped in a bundle it must yield no
    // action.
    bundle << osc::BeginBundleImmediate << osc::BeginMessage("/tambrel/stop-all") << osc::EndMessage
           << osc::EndBundle;
    QTest::newRow("bundle") << QByteArray(bundle.Data(), int(bundle.Size())) << "";
}

void TestControlRules::oscPacket()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, action);
    // The size goes along with the pointer, since malformed packets need not end in a NUL of their
    // own. A null result means the packet asks for nothing.
    const BoardAction *asked = oscAction(packet.constData(), size_t(packet.size()));
    QCOMPARE(asked ? asked->id : QString(), action);
}

// Creates no application object, which suffices while the slots only call functions; one that
// needs an event loop would need another main macro.
QTEST_APPLESS_MAIN(TestControlRules)
#include "tst_controlrules.moc"
