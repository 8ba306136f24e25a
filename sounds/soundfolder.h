#pragma once

#include <QString>

// Where the sound files live: the folder whose "mp3/" holds them.
//
// A copy run from a folder of its own (a build folder, an unpacked portable
// copy) keeps its sounds beside the executable, <program folder>/mp3, as it
// always has. A copy run from an installed place keeps them in the user's data
// folder: a package's bin folder or Program Files is no place for a user's
// files, and most users cannot write there at all. The data folder is
// $XDG_DATA_HOME/tambrel (~/.local/share/tambrel when that variable is unset,
// empty or relative) on Linux, the user's local application data\Tambrel on
// Windows.
//
// The program folder is kept when it already holds mp3/, or when it is the
// user's own writable folder and not an installed place. On Linux that is a
// folder owned by the user, writable by its owner and by the user, and neither
// the install prefix's bin folder compiled in nor one beside which our
// desktop entry stands where the install puts it (a package installed under
// another prefix); soundfolder_posix.h has the details. On Windows it is a
// folder the user can write in that is neither under Program Files nor
// beside our uninstaller.

// The folder whose mp3/ holds the sounds of the program in programDir, by the
// rule above.
QString soundBase(const QString &programDir);

// The rule itself, with its facts found: whether programDir is the user's own
// folder and not an installed place, and the user's data folder.
QString soundBase(const QString &programDir, bool ownFolder, const QString &userDataFolder);

// Makes the sound folder (<base>/mp3). Missing parents are made for the user
// alone (on Linux 0700, as the XDG base directory rules ask of the data
// folder); the folder itself as any new folder. False when it could not be
// made, which leaves the downloads to fail silently.
bool makeSoundFolder(const QString &folder);
