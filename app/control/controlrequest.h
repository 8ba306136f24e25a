#pragma once

#include <QByteArray>

#include <optional>

struct BoardAction;

// One HTTP request to the control as the server library parsed it: only what
// the answer depends on.
struct ControlRequest
{
    QByteArray method;                   // "GET", "POST", …
    QByteArray path;                     // decoded, without the query
    std::optional<QByteArray> host;      // the Host header, when sent
    bool hasOrigin = false;              // any Origin header, even "null"
    std::optional<QByteArray> fetchSite; // the Sec-Fetch-Site header, when sent
    quint64 bodyBytes = 0;               // declared or received so far
    quint16 port = 0;                    // the port the control listens on
};

// What to do with a request.
struct ControlAnswer
{
    int status = 404;
    const BoardAction *action = nullptr; // pressed when the status is 204
    bool catalogue = false;              // answer catalogueJson() with 200
};

// Requests beyond this body size are refused with 413; actions need no body.
constexpr quint64 kControlBodyLimit = 4096;

// The whole rule, in this order:
// - 403 for what a web page in the host's browser could send: a Host other
//   than 127.0.0.1, [::1] or localhost with the control's port (none at all
//   included), any Origin, a Sec-Fetch-Site other than "none";
// - 413 for a body over kControlBodyLimit;
// - /play/<number>, /pause-resume, /stop, /stop-all: GET or POST, 204 and the
//   action; /play/ with anything but decimal digits is 400, a number no sound
//   has 404;
// - /sounds: GET or HEAD, 200 and the catalogue;
// - 405 for another method on those paths, 404 for any other path.
ControlAnswer answerRequest(const ControlRequest &request);

// The catalogue in order as UTF-8 JSON: [{"number":101,"caption":"…"}, …],
// each caption on one line without its mnemonic.
QByteArray catalogueJson();
