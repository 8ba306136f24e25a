#include "soundfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <windows.h>

#include <shlobj.h>

// Asked of the folder itself: its access rules, not its read-only flag, say
// whether this user may write there.
static bool writableByUser(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.tambrel-XXXXXX"));
    return QFileInfo(folder).isDir() && probe.open();
}

static QString knownFolder(REFKNOWNFOLDERID id)
{
    PWSTR path = nullptr;
    QString folder;
    if (SUCCEEDED(SHGetKnownFolderPath(id, 0, nullptr, &path)))
        folder = QDir::fromNativeSeparators(QString::fromWCharArray(path));
    CoTaskMemFree(path);
    return folder;
}

// Installed: beside our uninstaller, or anywhere under Program Files, even
// where this user happens to be able to write.
static bool installedPlace(const QString &programDir)
{
    if (QFileInfo(programDir + QStringLiteral("/uninstall.exe")).isFile())
        return true;
    const QString folder = QDir::cleanPath(programDir).toLower() + QLatin1Char('/');
    for (const KNOWNFOLDERID &id : {FOLDERID_ProgramFiles, FOLDERID_ProgramFilesX86}) {
        const QString programFiles = knownFolder(id).toLower();
        if (!programFiles.isEmpty() && folder.startsWith(programFiles + QLatin1Char('/')))
            return true;
    }
    return false;
}

QString soundBase(const QString &programDir)
{
    // %LOCALAPPDATA%: the sounds are this machine's, not the roaming profile's.
    const QString localData = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return soundBase(programDir, !installedPlace(programDir) && writableByUser(programDir),
                     QDir::cleanPath(localData + QStringLiteral("/Tambrel")));
}

bool makeSoundFolder(const QString &folder)
{
    const QString path = QDir::cleanPath(folder);
    return QDir().mkpath(QFileInfo(path).path()) && QDir().mkdir(path);
}
