#include "soundfolder.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

// Asked of the folder itself: its access rules, not its read-only flag, say
// whether this user may write there.
static bool writableByUser(const QString &folder)
{
    QTemporaryFile probe(folder + QStringLiteral("/.tambrel-XXXXXX"));
    return QFileInfo(folder).isDir() && probe.open();
}

QString soundBase(const QString &programDir)
{
    // %LOCALAPPDATA%: the sounds are this machine's, not the roaming profile's.
    const QString localData = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    return soundBase(programDir, writableByUser(programDir),
                     QDir::cleanPath(localData + QStringLiteral("/Tambrel")));
}

bool makeSoundFolder(const QString &folder)
{
    const QString path = QDir::cleanPath(folder);
    return QDir().mkpath(QFileInfo(path).path()) && QDir().mkdir(path);
}
