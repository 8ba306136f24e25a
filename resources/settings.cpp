/*
 * Reads each setting from the environment afresh on every call and falls back to the value
 * compiled in; nothing is cached, so two calls can differ if the environment changes between them.
 */
#include "settings.h"

#include "buildsettings.h"

#include <QByteArray>

namespace {

QString setting(const char *name, const char *builtIn)
{
    const QByteArray fromEnvironment = qgetenv(name);
    return QString::fromUtf8(fromEnvironment.isEmpty() ? QByteArray(builtIn) : fromEnvironment);
}

} // namespace

namespace settings {

QString contactNumber()
{
    return setting("TAMBREL_CONTACT_NUMBER", TAMBREL_DEFAULT_CONTACT_NUMBER);
}

QString mirrorBase(char host)
{
    switch (host) {
    case 'A':
        return setting("TAMBREL_MIRROR_A", TAMBREL_DEFAULT_MIRROR_A);
    case 'B':
        return setting("TAMBREL_MIRROR_B", TAMBREL_DEFAULT_MIRROR_B);
    case 'C':
        return setting("TAMBREL_MIRROR_C", TAMBREL_DEFAULT_MIRROR_C);
    case 'D':
        return setting("TAMBREL_MIRROR_D", TAMBREL_DEFAULT_MIRROR_D);
    default:
        return QString();
    }
}

QString pageOrigin()
{
    return setting("TAMBREL_PAGE_ORIGIN", TAMBREL_DEFAULT_PAGE_ORIGIN);
}

quint16 controlPort()
{
    bool isNumber = false;
    const uint port =
        setting("TAMBREL_CONTROL_PORT", TAMBREL_DEFAULT_CONTROL_PORT).toUInt(&isNumber);
    // The range is checked before narrowing because the cast keeps only sixteen bits: 65537 would
    // otherwise come out as port 1.
    return isNumber && port <= 65535 ? quint16(port) : 0;
}

} // namespace settings
