#pragma once

#include <QString>

// Where the sound files live: the folder whose "mp3/" holds them.
//
// A copy run from a folder of its own (a build folder, an unpacked portable
// copy) keeps its sounds beside the executable, <program folder>/mp3, as it
// always has. A copy run from an installed place keeps them in the user's data
// folder, $XDG_DATA_HOME/tambrel/mp3 (~/.local/share/tambrel/mp3 when that
// variable is unset, empty or relative): a package's bin folder is no place
// for a user's files, and most users cannot write there at all.
//
// The program folder is kept when it already holds mp3/, or when it is the
// user's own writable folder: owned by the user, writable by its owner and by
// the user, and not an installed place. It is an installed place when it is
// the install prefix's bin folder compiled in, or when our desktop entry
// stands where the install puts it relative to the bin folder (a package
// installed under another prefix).

// What an install built from this tree looks like.
struct InstallLayout
{
    QString binDir;       // the install prefix's bin folder, absolute
    QString desktopEntry; // the installed desktop entry, relative to the bin folder
};

// The layout compiled into this build.
InstallLayout builtInstallLayout();

// The folder whose mp3/ holds the sounds of the program in programDir, by the
// rule above, with the compiled-in layout, $XDG_DATA_HOME and the home folder.
QString soundBase(const QString &programDir);

// The same rule with every fact it reads given: xdgDataHome is the variable's
// value as found (possibly empty or relative), home the user's home folder.
QString soundBase(const QString &programDir, const InstallLayout &layout,
                  const QString &xdgDataHome, const QString &home);

// Makes the sound folder (<base>/mp3). Missing parents are made for the user
// alone (0700), as the XDG base directory rules ask of the data folder; the
// folder itself as any new folder. False when it could not be made, which
// leaves the downloads to fail silently.
bool makeSoundFolder(const QString &folder);
