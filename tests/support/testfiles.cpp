/*
 * Gives tests repeatable noise and whole-file reads and writes, with failures told by return value
 * alone: readFile() gives an empty array, just as it does for an empty file.
 */
#include "testfiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

namespace testfiles {

QByteArray randomBytes(int size, quint32 seed)
{
    QRandomGenerator generator(seed);
    // The loop below sets every byte, so none needs clearing first.
    QByteArray bytes(size, Qt::Uninitialized);
    for (char &byte : bytes)
        byte = char(generator.bounded(256));
    return bytes;
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return QDir().mkpath(QFileInfo(path).path()) && file.open(QIODevice::WriteOnly) &&
           file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace testfiles
