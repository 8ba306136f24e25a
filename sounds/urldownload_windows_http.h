#pragma once

#include <QString>
#include <QtGlobal>

namespace urlmondownload {

// Whether we fetch from a URL of this scheme: http and https only.
bool isHttpScheme(const QString &scheme);

// Whether a redirect's Location may be followed; a relative reference stays
// on the same scheme.
bool isHttpRedirect(const QString &location);

// What the final response said.
struct Response
{
    bool hasFields = false;
    QString location;
    qint64 contentLength = -1;
    bool encoded = false;
};

// Reads wininet's raw headers: the status line, then one "Name: value" a line.
Response parseResponse(const wchar_t *headers);

} // namespace urlmondownload
