#include "mythread.h"

#include "urldownload.h"

MyThread::MyThread(const QString &path, const QString &url, QObject *parent)
    : QThread(parent), path(path), url(url)
{}

void MyThread::run()
{
    const QByteArray pathBytes = path.toUtf8();
    const QByteArray urlBytes = url.toUtf8();
    // A failed download is not reported: the sound's button then plays nothing.
    downloadUrlToFile(urlBytes.constData(), pathBytes.constData());
}
