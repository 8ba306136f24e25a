/*
 * The BASS_ functions defined here append a line of text to `recordedCalls` and answer success
 * without playing sound. Two answers depend on input: the device query, from `devices`, and stream
 * creation, from the path. All state is in file-level statics, so a test calls reset() first,
 * drives its code, then reads calls().
 */
#include "bassrecorder.h"

#include "bass.h"

#include <QString>

// Used from the GUI thread only, like the library it stands for.
static QStringList recordedCalls;
// Holds bare pointers: the strings given to reset() are not copied and must outlive the device
// queries. Empty until the first reset(), so until then no device is found.
static QVector<const char *> devices;
static DWORD lastHandle = 0;

void bassrecorder::reset(const QVector<const char *> &deviceNames)
{
    recordedCalls.clear();
    devices = deviceNames;
    lastHandle = 0;
}

QStringList bassrecorder::calls()
{
    return recordedCalls;
}

static void record(const QString &call)
{
    recordedCalls.append(call);
}

BOOL BASS_Init(int device, DWORD freq, DWORD flags, void *win, void *clsid)
{
    // The two pointers are recorded only as set or "0", because an address would change from run
    // to run.
    record(QStringLiteral("Init(%1, %2, %3, %4, %5)")
               .arg(device)
               .arg(freq)
               .arg(flags)
               .arg(win ? "window" : "0")
               .arg(clsid ? "clsid" : "0"));
    return TRUE;
}

BOOL BASS_GetDeviceInfo(DWORD device, BASS_DEVICEINFO *info)
{
    record(QStringLiteral("GetDeviceInfo(%1)").arg(device));
    // With three entries, devices 0 to 2 are answered and 3 gives FALSE with `info` untouched; the
    // query is recorded either way.
    if (device >= DWORD(devices.size()))
        return FALSE;
    info->name = devices.at(int(device));
    info->driver = nullptr;
    info->flags = 0;
    return TRUE;
}

BOOL BASS_SetVolume(float volume)
{
    record(QStringLiteral("SetVolume(%1)").arg(double(volume)));
    return TRUE;
}

BOOL BASS_ChannelSetDevice(DWORD handle, DWORD device)
{
    record(QStringLiteral("ChannelSetDevice(%1, %2)").arg(handle).arg(device));
    return TRUE;
}

HSTREAM BASS_StreamCreateFile(BOOL mem, const void *file, QWORD offset, QWORD length, DWORD flags)
{
    const QString path = QString::fromUtf8(static_cast<const char *>(file));
    // Settled before recording, so that the text can end with the result. A failed path uses up no
    // handle: a.mp3, missing.mp3, b.mp3 give 1, 0, 2.
    const HSTREAM handle = path.contains(QLatin1String("missing")) ? 0 : ++lastHandle;
    record(QStringLiteral("StreamCreateFile(%1, %2, %3, %4, %5) = %6")
               .arg(mem)
               .arg(path)
               .arg(offset)
               .arg(length)
               .arg(flags)
               .arg(handle));
    return handle;
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart)
{
    record(QStringLiteral("ChannelPlay(%1, %2)").arg(handle).arg(restart));
    return TRUE;
}

BOOL BASS_ChannelPause(DWORD handle)
{
    record(QStringLiteral("ChannelPause(%1)").arg(handle));
    return TRUE;
}

BOOL BASS_ChannelStop(DWORD handle)
{
    record(QStringLiteral("ChannelStop(%1)").arg(handle));
    return TRUE;
}
