/*
 * The shared choice of base folder, for which each platform's soundBase(programDir) supplies the
 * facts.
 */
#include "soundfolder.h"

#include <QFileInfo>

QString soundBase(const QString &programDir, bool ownFolder, const QString &userDataFolder)
{
    if (QFileInfo(programDir + QStringLiteral("/mp3")).isDir() || ownFolder)
        return programDir;
    return userDataFolder;
}
