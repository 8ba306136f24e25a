// Fuzz target over the control's own reading of what comes from outside: the
// input is read as one OSC datagram, and its lines as the fields of an HTTP
// request the server library parsed (method, path, Host, Origin, Sec-Fetch-
// Site, body size, port; "-" for a header not sent). Built with libFuzzer
// under clang, or with replay_main.cpp as a plain program.
#include "controlrequest.h"
#include "oscmessage.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

namespace {

std::optional<QByteArray> headerField(const QByteArray &field)
{
    return field == "-" ? std::nullopt : std::optional<QByteArray>(field);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *bytes = reinterpret_cast<const char *>(data);
    oscAction(bytes, size);

    const QList<QByteArray> fields = QByteArray(bytes, int(size)).split('\n');
    ControlRequest request;
    request.method = fields.value(0);
    request.path = fields.value(1);
    request.host = headerField(fields.value(2, "-"));
    request.hasOrigin = fields.value(3) == "1";
    request.fetchSite = headerField(fields.value(4, "-"));
    request.bodyBytes = fields.value(5).toULongLong();
    request.port = fields.value(6).toUShort();
    const ControlAnswer answer = answerRequest(request);
    // An action only ever comes with 204, the catalogue only with 200.
    if ((answer.action != nullptr) != (answer.status == 204) ||
        answer.catalogue != (answer.status == 200))
        std::abort();
    return 0;
}
