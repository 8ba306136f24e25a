// These names are fixed: the class MyThread, its constructor (path, url,
// parent) and its members path and url. tst_mythread builds it by the first
// two; no test sees the members, so mind them by hand.
#pragma once

#include <QString>
#include <QThread>

// Fetches one sound file on a thread of its own: one blocking download of url
// into path, nothing reported back. Its creator neither waits for it nor
// deletes it.
class MyThread : public QThread
{
    Q_OBJECT

public:
    MyThread(const QString &path, const QString &url, QObject *parent);

protected:
    void run() override;

private:
    // Set by the constructor before the thread starts and never changed, so
    // the thread reads them without a lock.
    QString path;
    QString url;
};
