#pragma once

#include <QString>

// The facts soundBase() reads on Linux, for tests that give their own.

// What an install built from this tree looks like.
struct InstallLayout
{
    QString binDir;       // the install prefix's bin folder, absolute
    QString desktopEntry; // the installed desktop entry, relative to the bin folder
};

// The layout compiled into this build.
InstallLayout builtInstallLayout();

// soundBase() with every fact it reads given: xdgDataHome is the variable's
// value as found (possibly empty or relative), home the user's home folder.
QString soundBase(const QString &programDir, const InstallLayout &layout,
                  const QString &xdgDataHome, const QString &home);
