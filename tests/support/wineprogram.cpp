/*
 * Runs a launcher in a Wine prefix inside a temporary folder that lives as long as the object. A
 * caller asks missing() first, then boot() makes the prefix, start() launches the program in it,
 * and waitForEnd() or kill() finishes the run. The Wine tools and the program all get
 * environment(), whose WINEPREFIX ties them to the same prefix.
 */
#include "wineprogram.h"

#include <QFile>
#include <QFileInfo>

namespace {
// Debian puts no wine64 on PATH.
const QString kWine = QStringLiteral("/usr/lib/wine/wine64");
const QString kWineServer = QStringLiteral("/usr/lib/wine/wineserver64");
} // namespace

QString WineProgram::windowsBuild()
{
    return qEnvironmentVariable("TAMBREL_WINDOWS_BUILD");
}

QString WineProgram::missing(const QString &launcher)
{
    // Checked in order of dependence, so the message names the first obstacle.
    if (!QFileInfo(kWine).isExecutable())
        return QStringLiteral("Wine is not installed (%1)").arg(kWine);
    if (windowsBuild().isEmpty())
        return QStringLiteral(
            "no Windows build: set TAMBREL_WINDOWS_BUILD (scripts/test-windows does)");
    if (!QFileInfo(launcher).isExecutable())
        return QStringLiteral("the Windows build has no %1").arg(launcher);
    return {};
}

WineProgram::WineProgram() = default;

WineProgram::~WineProgram()
{
    // Runs before the members are destroyed, so the prefix's processes end while their folder
    // still exists.
    kill();
}

QProcessEnvironment WineProgram::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("WINEPREFIX"), dir_.path() + QStringLiteral("/prefix"));
    environment.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    // No dialog asks to install Mono or Gecko, which the programs do not use.
    environment.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));
    return environment;
}

bool WineProgram::run(const QString &program, const QStringList &arguments, int ms)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    // This opening truncates boot.log, which therefore holds the latest tool's output only; the
    // next one appends so as not to empty it again.
    process.setStandardOutputFile(dir_.path() + QStringLiteral("/boot.log"));
    process.setStandardErrorFile(dir_.path() + QStringLiteral("/boot.log"), QIODevice::Append);
    process.start(program, arguments);
    // False also on a timeout; the local QProcess then kills the tool as it is destroyed.
    return process.waitForFinished(ms) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

bool WineProgram::boot()
{
    return dir_.isValid() &&
           run(kWine, {QStringLiteral("wineboot"), QStringLiteral("--init")}, 120000);
}

bool WineProgram::start(const QString &launcher, const QStringList &arguments)
{
    process_.setProcessEnvironment(environment());
    process_.setStandardOutputFile(dir_.path() + QStringLiteral("/output.log"));
    process_.setStandardErrorFile(dir_.path() + QStringLiteral("/output.log"), QIODevice::Append);
    process_.start(launcher, arguments);
    return process_.waitForStarted(10000);
}

bool WineProgram::waitForEnd(int ms)
{
    // waitForFinished() returns false for a process that has already ended, so the state is asked
    // first.
    return process_.state() == QProcess::NotRunning || process_.waitForFinished(ms);
}

void WineProgram::kill()
{
    if (!dir_.isValid())
        return;
    // Ends the whole prefix, which killing the launcher alone would not do.
    run(kWineServer, {QStringLiteral("-k")}, 10000);
    if (process_.state() != QProcess::NotRunning) {
        process_.kill();
        process_.waitForFinished(5000);
    }
}

QString WineProgram::output() const
{
    QFile file(dir_.path() + QStringLiteral("/output.log"));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
