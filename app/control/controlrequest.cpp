/*
 * Decides the answer to an HTTP request from its parsed fields alone, without touching the network
 * or the board. answerRequest() checks the sender first, then the body size, then path and method,
 * and returns the action for the caller to post. Nothing here changes shared state, so server
 * threads may call it at the same time.
 */
#include "controlrequest.h"

#include "boardactions.h"
#include "soundcatalogue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

bool isLoopbackHost(const QByteArray &host, quint16 port)
{
    // With port 8080, "localhost:8080" is cut to "localhost", while a bare "localhost" yields an
    // empty name that matches nothing. With port 80 both forms pass.
    const QByteArray suffix = ':' + QByteArray::number(port);
    // HTTP leaves the port out of Host when it is the scheme's own.
    const QByteArray name = host.endsWith(suffix) ? host.chopped(suffix.size())
                            : port == 80          ? host
                                                  : QByteArray();
    return name == "127.0.0.1" || name == "[::1]" || name.toLower() == "localhost";
}

bool mayBeFromBrowserPage(const ControlRequest &request)
{
    return !request.host || !isLoopbackHost(*request.host, request.port) || request.hasOrigin ||
           (request.fetchSite && *request.fetchSite != "none");
}

bool isDecimal(const QByteArray &text)
{
    // "/play/" leaves an empty text, which the loop below would accept as decimal.
    if (text.isEmpty())
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// The action a path names: 400 for a sound number that is not one, 404 for
// nothing at all.
ControlAnswer actionOfPath(const QByteArray &path)
{
    static const QByteArray playPrefix = "/play/";
    if (path.startsWith(playPrefix)) {
        const QByteArray number = path.mid(playPrefix.size());
        if (!isDecimal(number))
            return {400};
        bool fits = false;
        const uint value = number.toUInt(&fits);
        // 4294967296 is all digits but overflows 32 bits, so it gets 404 like an unknown number,
        // not 400.
        const BoardAction *action = fits ? soundAction(value) : nullptr;
        return {action ? 204 : 404, action};
    }
    if (path.size() > 1) {
        // "/stop" names the action "stop"; ids have no slash.
        const QByteArray id = path.mid(1);
        // Without the prefix test "/play-101" would match an action's id and become a second path
        // to the sound.
        if (!id.startsWith("play-") && !id.contains('/'))
            if (const BoardAction *action = boardAction(QString::fromLatin1(id)))
                return {204, action};
    }
    return {404};
}

} // namespace

ControlAnswer answerRequest(const ControlRequest &request)
{
    if (mayBeFromBrowserPage(request))
        return {403};
    if (request.bodyBytes > kControlBodyLimit)
        return {413};
    if (request.path == "/sounds") {
        if (request.method != "GET" && request.method != "HEAD")
            return {405};
        ControlAnswer answer{200};
        answer.catalogue = true;
        return answer;
    }
    ControlAnswer answer = actionOfPath(request.path);
    // The path is judged before the method: DELETE on /stop gives 405, on an unknown path 404.
    if (answer.status == 204 && request.method != "GET" && request.method != "POST")
        return {405};
    return answer;
}

QByteArray catalogueJson()
{
    QJsonArray sounds;
    for (const SoundEntry &entry : soundCatalogue())
        sounds.append(QJsonObject{{QStringLiteral("number"), entry.number},
                                  {QStringLiteral("caption"), plainCaption(entry.caption)}});
    return QJsonDocument(sounds).toJson(QJsonDocument::Compact);
}
