/*
 * Defines downloadUrlToFile() so that it appends its arguments under a lock and reports success
 * with nothing written at `path`; calls() returns a copy taken under that lock.
 */
#include "downloadrecorder.h"

#include "urldownload.h"

#include <QMutex>
#include <QMutexLocker>

namespace {
QMutex callsLock;
QVector<QPair<QString, QString>> recordedCalls; // guarded by callsLock
} // namespace

QVector<QPair<QString, QString>> downloadrecorder::calls()
{
    QMutexLocker locker(&callsLock);
    return recordedCalls;
}

int downloadUrlToFile(const char *url, const char *path)
{
    QMutexLocker locker(&callsLock);
    recordedCalls.append(qMakePair(QString::fromUtf8(url), QString::fromUtf8(path)));
    return UrlDownloadOk;
}
