#pragma once

#include <QByteArray>
#include <QStringList>
#include <QVector>

// A stand-in for the audio library that records every call as text, each
// argument in order and the result after " = ", such as
// "StreamCreateFile(0, /app/mp3/101.mp3, 0, 0, 0) = 1" or "ChannelPlay(1, 1)",
// for tests of the code that drives it. Handles count up from 1; a path containing
// "missing" makes no stream and gives 0.
namespace bassrecorder {

// Forgets the calls, counts handles from 1 again and sets the devices the library answers for, in
// device order; a null entry has a null name.
void reset(const QVector<const char *> &deviceNames = {"默认输出设备", "DeviceA", "DeviceB"});

QStringList calls();

} // namespace bassrecorder
