// Checks of real-time timing (a gap in a sound, a late start) hold in the
// plain build. A sanitized build runs the audio thread several times slower
// than the program does: it is there to find memory and thread faults, so a
// missed deadline there is reported but fails nothing.
#pragma once

#include <QtTest>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAMBREL_VERIFY_TIMING(condition, message)                                                  \
    do {                                                                                           \
        if (!(condition))                                                                          \
            qWarning("timing not judged in a sanitized build: %s", message);                       \
    } while (false)
#else
#define TAMBREL_VERIFY_TIMING(condition, message) QVERIFY2(condition, message)
#endif
