// A program of the Windows cross build run under Wine, in a prefix of its own
// that is made for it and removed afterwards; for tests and benchmarks on the
// Linux side that record what it plays.
#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class WineProgram
{
public:
    // The cross build folder, from TAMBREL_WINDOWS_BUILD; empty when unset.
    static QString windowsBuild();
    // Why `launcher` (a script of the cross build that runs its program
    // through Wine) cannot run here; empty when it can.
    static QString missing(const QString &launcher);

    WineProgram();
    ~WineProgram();
    WineProgram(const WineProgram &) = delete;
    WineProgram &operator=(const WineProgram &) = delete;

    // Makes the prefix (wineboot takes 10 to 20 s); false when it failed.
    bool boot();
    // Starts `launcher` with `arguments` in the prefix, with this process's
    // environment. Its output goes to a file: Wine's helper processes would
    // keep a pipe open after it ends.
    bool start(const QString &launcher, const QStringList &arguments);
    // Waits up to `ms` for the program to end; false when it did not.
    bool waitForEnd(int ms);
    int exitCode() const { return process_.exitCode(); }
    // Ends the program and every Wine process of the prefix.
    void kill();
    // What the program printed.
    QString output() const;

private:
    QProcessEnvironment environment() const;
    bool run(const QString &program, const QStringList &arguments, int ms);

    QTemporaryDir dir_;
    QProcess process_;
};
