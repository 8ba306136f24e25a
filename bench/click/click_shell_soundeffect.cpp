// Tambrel's own main window with QSoundEffect standing in for the audio
// library, for bench_click: the same form, style and slots, so a click reaches
// the playing code after the same work in Qt, and only what plays the sound
// differs. One QSoundEffect per file in mp3/, loaded before the window shows.
#include "bass.h"
#include "urldownload.h"
#include "widget.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QSoundEffect>
#include <QUrl>

namespace {

// Used from the GUI thread only, like the library they stand in for.
QHash<QString, QSoundEffect *> effectsByPath;
QHash<DWORD, QSoundEffect *> effectsByHandle;
DWORD lastHandle = 0;

QSoundEffect *effectOf(DWORD handle)
{
    return effectsByHandle.value(handle);
}

} // namespace

BOOL BASS_Init(int, DWORD, DWORD, void *, void *)
{
    return TRUE;
}

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO *info)
{
    if (device != 0 || !info)
        return FALSE;
    info->name = "default";
    info->driver = "default";
    info->flags = BASS_DEVICE_ENABLED | BASS_DEVICE_DEFAULT | BASS_DEVICE_INIT;
    return TRUE;
}

BOOL BASS_SetVolume(float)
{
    return TRUE;
}

BOOL BASS_ChannelSetDevice(DWORD, DWORD)
{
    return FALSE;
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD, QWORD, DWORD)
{
    if (mem || !file)
        return 0;
    const QString path =
        QFileInfo(QString::fromUtf8(static_cast<const char *>(file))).absoluteFilePath();
    QSoundEffect *effect = effectsByPath.value(path);
    if (!effect)
        return 0;
    effectsByHandle.insert(++lastHandle, effect);
    return lastHandle;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL)
{
    QSoundEffect *effect = effectOf(handle);
    if (!effect)
        return FALSE;
    effect->play();
    return TRUE;
}

BOOL BASS_ChannelPause(DWORD handle)
{
    QSoundEffect *effect = effectOf(handle);
    if (!effect)
        return FALSE;
    effect->stop();
    return TRUE;
}

BOOL BASS_ChannelStop(DWORD handle)
{
    return BASS_ChannelPause(handle);
}

int main(int argc, char **argv)
{
    // As in Tambrel's main: the window's download workers need it.
    initUrlDownload();
    QApplication application(argc, argv);
    loadStyleSheet(QStringLiteral("://style.qss"));
    const QDir sounds(QCoreApplication::applicationDirPath() + QStringLiteral("/mp3"));
    for (const QFileInfo &file : sounds.entryInfoList(QDir::Files)) {
        auto *effect = new QSoundEffect;
        effect->setSource(QUrl::fromLocalFile(file.absoluteFilePath()));
        effectsByPath.insert(file.absoluteFilePath(), effect);
    }
    Widget window;
    window.show();
    return application.exec();
}
