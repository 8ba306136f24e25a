// What PipeWire's graph does, read with its own tools: the period it runs at
// (its quantum), its rate, and the latency a process's nodes ask it for.
#pragma once

#include "pipewireserver.h"

#include <QString>
#include <QStringList>

namespace benchsupport {

// The PipeWire graph's period over about a second, from pw-profiler run in
// `folder`: its median in microseconds, 0 when it cannot be read.
double graphPeriodUs(const PipeWireServer &server, const QString &folder);

// The graph's sample rate from PipeWire's settings; 48000 when not read.
int graphRate(const PipeWireServer &server);

// The latencies that process `pid`'s PipeWire nodes ask the graph for.
QStringList requestedLatencies(const PipeWireServer &server, qint64 pid);

} // namespace benchsupport
