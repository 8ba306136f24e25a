#pragma once

#include <QString>

// Build-time settings. Each is a CMake cache variable of the same name; when
// the environment variable of that name is set and non-empty at run time, it
// takes the place of the built-in value.
namespace settings {

// The decimal number at the end of the window title (TAMBREL_CONTACT_NUMBER).
QString contactNumber();

// Base address of sound mirror host 'A' … 'D' (TAMBREL_MIRROR_A … _D):
// scheme and host, no trailing slash. Any other letter gives an empty text.
QString mirrorBase(char host);

// Origin of the page server of the web panel (TAMBREL_PAGE_ORIGIN).
QString pageOrigin();

// Loopback port of the control server (TAMBREL_CONTROL_PORT), for HTTP and
// OSC alike. 0, or anything that is not a port number, switches it off.
quint16 controlPort();

} // namespace settings
