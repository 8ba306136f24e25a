/*
 * Serves HTTP with libmicrohttpd, one daemon per loopback address, and turns requests into answers
 * and posted actions. The library calls handle() several times for one request; a RequestState
 * kept behind its context pointer carries the body count from call to call until forgetRequest()
 * frees it. The daemons hold a pointer to the HttpControl, so they must be stopped before its
 * members go.
 */
#include "httpcontrol.h"

#include "boardpresser.h"
#include "controlrequest.h"

#include <QtEndian>

#include <microhttpd.h>
// The socket address types: the socket header microhttpd.h includes has them
// on some systems, this one on the others.
#if __has_include(<netinet/in.h>)
#include <netinet/in.h>
#endif

namespace {

// What one request has sent of its body so far; its life is the request's.
struct RequestState
{
    // Counted from the pieces received, so a chunked body without a Content-Length is measured
    // too.
    quint64 bodyBytes = 0;
    bool answered = false;
};

MHD_Response *emptyResponse()
{
    // The library neither copies nor frees a persistent buffer, so a string literal can be passed
    // despite the cast.
    return MHD_create_response_from_buffer(0, const_cast<char *>(""), MHD_RESPMEM_PERSISTENT);
}

std::optional<QByteArray> header(MHD_Connection *connection, const char *name)
{
    const char *value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
    if (!value)
        return std::nullopt;
    return QByteArray(value);
}

void forgetRequest(void *, MHD_Connection *, void **context, MHD_RequestTerminationCode)
{
    // Called when the library is done with a request, answered or broken off, so the state is
    // freed on both ways out.
    delete static_cast<RequestState *>(*context);
    *context = nullptr;
}

} // namespace

// The library's C callbacks, let into the class.
struct HttpControlCallbacks
{
    static MHD_Result onRequest(void *control, MHD_Connection *connection, const char *url,
                                const char *method, const char *, const char *, size_t *uploadSize,
                                void **context)
    {
        return static_cast<HttpControl *>(control)->handle(connection, url, method, uploadSize,
                                                           context)
                   ? MHD_YES
                   : MHD_NO;
    }
};

HttpControl::HttpControl(BoardPresser &presser, quint16 port, QObject *parent)
    : QObject(parent), presser_(presser), port_(port), catalogue_(catalogueJson())
{}

HttpControl::~HttpControl()
{
    // Stopping a daemon waits for its thread, so no callback can reach this object after the loop.
    for (MHD_Daemon *daemon : daemons_)
        MHD_stop_daemon(daemon);
}

bool HttpControl::listenIPv4()
{
    return start(false);
}

bool HttpControl::listenIPv6()
{
    return start(true);
}

bool HttpControl::start(bool ipv6)
{
    sockaddr_in address4{};
    address4.sin_family = AF_INET;
    // Socket addresses are in network byte order: port 8000, 0x1F40, is stored as the bytes 1F 40
    // on any machine.
    address4.sin_port = qToBigEndian(port_);
    address4.sin_addr.s_addr = qToBigEndian(quint32(INADDR_LOOPBACK));
    sockaddr_in6 address6{};
    address6.sin6_family = AF_INET6;
    address6.sin6_port = qToBigEndian(port_);
    address6.sin6_addr.s6_addr[15] = 1; // ::1
    const sockaddr *address = ipv6 ? reinterpret_cast<const sockaddr *>(&address6)
                                   : reinterpret_cast<const sockaddr *>(&address4);

    // No error log: a control that cannot start leaves the board as it is.
    MHD_Daemon *daemon = MHD_start_daemon(
        MHD_USE_AUTO_INTERNAL_THREAD | (ipv6 ? MHD_USE_IPv6 : 0), port_, nullptr, nullptr,
        &HttpControlCallbacks::onRequest, this, MHD_OPTION_SOCK_ADDR, address,
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleTimeoutSeconds, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kMemoryPerConnection,
        MHD_OPTION_NOTIFY_COMPLETED, &forgetRequest, nullptr, MHD_OPTION_END);
    if (!daemon)
        return false;
    daemons_.push_back(daemon);
    return true;
}

bool HttpControl::handle(MHD_Connection *connection, const char *url, const char *method,
                         size_t *uploadSize, void **context)
{
    // The library calls once with the headers, once per piece of body, and
    // once more at its end.
    auto *state = static_cast<RequestState *>(*context);
    // The context pointer is null on a request's first call, and that alone marks the call that
    // brings just the headers.
    const bool headersOnly = !state;
    if (headersOnly) {
        state = new RequestState;
        *context = state;
    }
    // Must be read before the size is set to zero below, which tells the library that the whole
    // piece was consumed.
    const bool bodyPiece = *uploadSize > 0;
    state->bodyBytes += *uploadSize;
    *uploadSize = 0;
    // After an answer, later calls merely swallow the rest of the body; going on would queue a
    // second response.
    if (state->answered)
        return true;

    ControlRequest request;
    request.method = method;
    request.path = url;
    request.host = header(connection, MHD_HTTP_HEADER_HOST);
    request.hasOrigin = header(connection, "Origin").has_value();
    request.fetchSite = header(connection, "Sec-Fetch-Site");
    request.port = port_;
    request.bodyBytes = state->bodyBytes;
    // The larger of declared and received counts: a Content-Length of 5000 is refused at the
    // header call, before any body arrives. An unreadable length converts to 0 and leaves the
    // received count to decide.
    if (const std::optional<QByteArray> length = header(connection, MHD_HTTP_HEADER_CONTENT_LENGTH))
        request.bodyBytes = qMax(request.bodyBytes, length->toULongLong());
    const ControlAnswer answer = answerRequest(request);

    // A refusal goes out at once, before the rest of any body is read; the
    // rest waits for the end of its (small) body.
    if (answer.status < 400 && (headersOnly || bodyPiece))
        return true;
    // A POST to /stop with a body has returned above at the headers and at each piece, so its
    // action is posted once, at the final call.
    state->answered = true;

    int status = answer.status;
    // Status 204 comes with a non-null action, so the dereference holds. The click is merely
    // queued here: 204 does not mean that it has happened yet.
    if (status == 204 && !presser_.post(*answer.action))
        status = 503;

    MHD_Response *response = nullptr;
    if (answer.catalogue) {
        // Not copied either: catalogue_ must outlive the response, and does, because the
        // destructor stops the daemons before members are destroyed.
        response = MHD_create_response_from_buffer(size_t(catalogue_.size()),
                                                   const_cast<char *>(catalogue_.constData()),
                                                   MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE,
                                "application/json; charset=utf-8");
    } else {
        response = emptyResponse();
    }
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    // These lists repeat the method checks in answerRequest(); change both together.
    if (status == 405)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW,
                                request.path == "/sounds" ? "GET, HEAD" : "GET, POST");
    if (status == 503)
        MHD_add_response_header(response, MHD_HTTP_HEADER_RETRY_AFTER, "1");
    // For HEAD the library sends the headers and leaves the body out, so /sounds needs no case of
    // its own.
    const MHD_Result queued = MHD_queue_response(connection, unsigned(status), response);
    // Gives up this function's reference; a queued response keeps the library's own until it is
    // sent.
    MHD_destroy_response(response);
    emit answered(status);
    return queued == MHD_YES;
}
