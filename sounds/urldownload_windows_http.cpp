// The HTTP that the urlmon layer reads for itself: the schemes it takes and
// the fields of a response.
#include "urldownload_windows_http.h"

#include <QStringList>
#include <QUrl>

namespace urlmondownload {

// Takes the scheme in lower case only; QUrl::scheme() gives it so.
bool isHttpScheme(const QString &scheme)
{
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool isHttpRedirect(const QString &location)
{
    const QString scheme = QUrl(location).scheme();
    return scheme.isEmpty() || isHttpScheme(scheme);
}

Response parseResponse(const wchar_t *headers)
{
    Response response;
    if (!headers)
        return response;
    const QStringList lines = QString::fromWCharArray(headers).split(QStringLiteral("\r\n"));
    for (int i = 1; i < lines.size(); ++i) {
        const int colon = lines[i].indexOf(QLatin1Char(':'));
        if (colon <= 0)
            continue;
        response.hasFields = true;
        const QString name = lines[i].left(colon).trimmed().toLower();
        const QString value = lines[i].mid(colon + 1).trimmed();
        if (name == QLatin1String("location")) {
            response.location = value;
        } else if (name == QLatin1String("content-length")) {
            bool ok = false;
            // A failed conversion gives 0, which would pass for an empty body; ok turns it into
            // -1, as for no field.
            const qint64 length = value.toLongLong(&ok);
            response.contentLength = ok && length >= 0 ? length : -1;
        } else if (name == QLatin1String("content-encoding")) {
            response.encoded = value.compare(QLatin1String("identity"), Qt::CaseInsensitive) != 0;
        }
    }
    return response;
}

} // namespace urlmondownload
