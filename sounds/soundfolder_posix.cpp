/*
 * Gathers the Linux facts for the shared three-argument soundBase() and makes the sound folder.
 * soundBase(programDir) reads the built-in layout, XDG_DATA_HOME and the home folder; the
 * four-argument form tests the program folder against them and leaves the choice to the shared
 * rule.
 */
#include "soundfolder_posix.h"
#include "soundfolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

InstallLayout builtInstallLayout()
{
    return {QStringLiteral(TAMBREL_INSTALL_BINDIR),
            QStringLiteral(TAMBREL_DESKTOP_ENTRY_FROM_BINDIR)};
}

static bool sameFolder(const QString &a, const QString &b)
{
    // The canonical path resolves symbolic links and is empty for a missing folder, so two missing
    // folders never count as the same.
    const QString canonicalA = QFileInfo(a).canonicalFilePath();
    return !canonicalA.isEmpty() && canonicalA == QFileInfo(b).canonicalFilePath();
}

static bool installedPlace(const QString &programDir, const InstallLayout &layout)
{
    return sameFolder(programDir, layout.binDir) ||
           QFileInfo(programDir + QLatin1Char('/') + layout.desktopEntry).isFile();
}

// Root may write anywhere, so the owner's write bit counts beside access().
static bool usersOwnWritableFolder(const QString &folder)
{
    const QFileInfo info(folder);
    return info.isDir() && info.ownerId() == uint(geteuid()) &&
           info.permission(QFile::WriteOwner) && info.isWritable();
}

QString soundBase(const QString &programDir, const InstallLayout &layout,
                  const QString &xdgDataHome, const QString &home)
{
    // A relative or empty value is invalid and must be ignored.
    const QString dataHome =
        QDir::isAbsolutePath(xdgDataHome) ? xdgDataHome : home + QStringLiteral("/.local/share");
    // With XDG_DATA_HOME empty and home /home/u, the data folder is /home/u/.local/share/tambrel.
    return soundBase(programDir,
                     !installedPlace(programDir, layout) && usersOwnWritableFolder(programDir),
                     QDir::cleanPath(dataHome + QStringLiteral("/tambrel")));
}

QString soundBase(const QString &programDir)
{
    return soundBase(programDir, builtInstallLayout(), qEnvironmentVariable("XDG_DATA_HOME"),
                     QDir::homePath());
}

bool makeSoundFolder(const QString &folder)
{
    // Drops a trailing slash, with which path() below would return the folder itself instead of
    // its parent.
    const QString path = QDir::cleanPath(folder);
    const QString parent = QFileInfo(path).path();
    if (!QFileInfo(parent).isDir()) {
        QString made;
        // For /a/b the parts are "", a and b, so made grows through /, /a/ and /a/b/. EEXIST is
        // let through because another process may create a parent between the check and mkdir().
        for (const QString &part : parent.split(QLatin1Char('/'))) {
            made += part + QLatin1Char('/');
            if (!part.isEmpty() && !QFileInfo(made).isDir() &&
                ::mkdir(QFile::encodeName(made).constData(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    return QDir().mkdir(path);
}
