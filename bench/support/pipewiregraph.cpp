/*
 * Runs PipeWire's command-line tools against the given server, by way of its environment, and
 * parses what they write. Each function blocks while its tool runs, and a tool that gives nothing
 * usable leads to 0, 48000 or an empty list.
 */
#include "pipewiregraph.h"

#include "benchutil.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include <vector>

namespace benchsupport {

double graphPeriodUs(const PipeWireServer &server, const QString &folder)
{
    const QString log = folder + QStringLiteral("/profiler.log");
    QProcess profiler;
    profiler.setProcessEnvironment(server.environment());
    profiler.setWorkingDirectory(folder);
    profiler.setStandardOutputFile(QProcess::nullDevice());
    profiler.setStandardErrorFile(QProcess::nullDevice());
    profiler.start(QStringLiteral("pw-profiler"), {QStringLiteral("-o"), log});
    if (!profiler.waitForStarted(3000))
        return 0;
    QThread::msleep(1200);
    // The profiler records until it is stopped; waiting for its end lets it finish the log before
    // the log is read.
    profiler.terminate();
    profiler.waitForFinished(3000);
    QFile file(log);
    std::vector<double> periods;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            // The first tab-separated column is the period. Text that is no number, or an empty
            // line, converts to 0 and is dropped.
            const double period = line.split('\t').value(0).toDouble();
            if (period > 0)
                periods.push_back(period);
        }
    }
    // With no periods read, quantile() gives 0.
    return quantile(periods, 0.5);
}

int graphRate(const PipeWireServer &server)
{
    QProcess metadata;
    metadata.setProcessEnvironment(server.environment());
    metadata.start(QStringLiteral("pw-metadata"),
                   {QStringLiteral("-n"), QStringLiteral("settings")});
    metadata.waitForFinished(3000);
    for (const QByteArray &line : metadata.readAllStandardOutput().split('\n')) {
        if (line.contains("key:'clock.rate'")) {
            // The marker is 7 characters long, so from is the first character after the quote:
            // value:'44100' yields 44100.
            const int from = line.indexOf("value:'") + 7;
            const int rate = line.mid(from, line.indexOf('\'', from) - from).toInt();
            if (rate > 0)
                return rate;
        }
    }
    return 48000;
}

QStringList requestedLatencies(const PipeWireServer &server, qint64 pid)
{
    QProcess dump;
    dump.setProcessEnvironment(server.environment());
    dump.setStandardErrorFile(QProcess::nullDevice());
    dump.start(QStringLiteral("pw-dump"), QStringList());
    dump.waitForFinished(5000);
    QStringList latencies;
    const QJsonArray objects = QJsonDocument::fromJson(dump.readAllStandardOutput()).array();
    for (const QJsonValue &object : objects) {
        // A missing key gives an undefined value and then an empty object, so objects without
        // properties drop out below without a test of their own.
        const QJsonObject props = object[QLatin1String("info")][QLatin1String("props")].toObject();
        const QJsonValue owner = props[QLatin1String("application.process.id")];
        // The process id may come as a JSON string or as a number, and toString() on a number
        // would give an empty string.
        const qint64 ownerPid = owner.isString() ? owner.toString().toLongLong()
                                                 : static_cast<qint64>(owner.toDouble());
        const QString latency = props[QLatin1String("node.latency")].toString();
        if (ownerPid == pid && !latency.isEmpty())
            latencies.append(latency);
    }
    return latencies;
}

} // namespace benchsupport
