// The audio library driven line by line over a loopback connection, for tests
// that run it in another process: the Windows build under Wine, recorded at
// the sinks by a test on the Linux side. Each line is a call and its
// arguments, tab-separated; each answer is one line, the call's result.
//
//   init <device> <freq>     BASS_Init
//   devices                  every BASS_GetDeviceInfo name, tab-separated
//   create <utf-8 path>      BASS_StreamCreateFile: the handle, 0 on failure
//   play <handle> <restart>  BASS_ChannelPlay
//   pause|stop <handle>      BASS_ChannelPause, BASS_ChannelStop
//   device <handle> <device> BASS_ChannelSetDevice
//   volume <volume>          BASS_SetVolume
//   quit                     ends the process with status 0
#include "bass.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTcpSocket>

#include <cstdlib>

namespace {

QByteArray answer(const QList<QByteArray> &call)
{
    const QByteArray &name = call.value(0);
    const auto number = [&call](int i) { return call.value(i).toLongLong(); };
    if (name == "init")
        return QByteArray::number(BASS_Init(int(number(1)), DWORD(number(2)), 0, nullptr, nullptr));
    if (name == "devices") {
        QList<QByteArray> names;
        BASS_DEVICEINFO info;
        for (DWORD device = 0; BASS_GetDeviceInfo(device, &info); ++device)
            names.append(info.name);
        return names.join('\t');
    }
    if (name == "create") {
        const QByteArray path = call.value(1);
        return QByteArray::number(uint(BASS_StreamCreateFile(FALSE, path.constData(), 0, 0, 0)));
    }
    if (name == "play")
        return QByteArray::number(BASS_ChannelPlay(DWORD(number(1)), BOOL(number(2))));
    if (name == "pause")
        return QByteArray::number(BASS_ChannelPause(DWORD(number(1))));
    if (name == "stop")
        return QByteArray::number(BASS_ChannelStop(DWORD(number(1))));
    if (name == "device")
        return QByteArray::number(BASS_ChannelSetDevice(DWORD(number(1)), DWORD(number(2))));
    if (name == "volume")
        return QByteArray::number(BASS_SetVolume(call.value(1).toFloat()));
    if (name == "quit")
        std::exit(0);
    return "unknown";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(arguments.value(1).toUInt()));
    if (!socket.waitForConnected(10000))
        return 2;
    QObject::connect(&socket, &QTcpSocket::readyRead, [&socket] {
        while (socket.canReadLine()) {
            const QByteArray line = socket.readLine().trimmed();
            socket.write(answer(line.split('\t')) + '\n');
            socket.flush();
        }
    });
    QObject::connect(&socket, &QTcpSocket::disconnected, [] { std::exit(0); });
    return app.exec();
}
