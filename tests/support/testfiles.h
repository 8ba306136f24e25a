#pragma once

#include <QByteArray>
#include <QString>

// Small file helpers shared by tests.
namespace testfiles {

// size bytes of noise, the same for the same seed.
QByteArray randomBytes(int size, quint32 seed);

// Writes bytes to path, creating its folders; false when any step fails.
bool writeFile(const QString &path, const QByteArray &bytes);

// The whole file, or nothing when it cannot be read.
QByteArray readFile(const QString &path);

} // namespace testfiles
