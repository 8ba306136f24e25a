// Opens the audio library for a benchmark, on a private PulseAudio server.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTemporaryDir>

#include <memory>

class PulseServer;

namespace benchsupport {

// What every audio benchmark starts from: the application, a folder for its
// generated sounds, and the audio library on a private PulseAudio server.
class AudioBench
{
public:
    AudioBench(int &argc, char **argv);
    ~AudioBench();

    // Starts the private server (stopped on every way out of main) and opens
    // the library on it, or on PULSE_SERVER when no private server starts.
    // False, said on standard output, when no server answers.
    bool open();

    // A path in the fixture folder.
    QString fixture(const QString &name) const { return fixtures.filePath(name); }

    // Ends the benchmark: removes its fixtures, stops the server and exits. The
    // library's threads still run, so main's other objects are left to them.
    [[noreturn]] void finish();

private:
    QCoreApplication app;
    QTemporaryDir fixtures;
    std::unique_ptr<PulseServer> server;
};

} // namespace benchsupport
