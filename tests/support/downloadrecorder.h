#pragma once

#include <QPair>
#include <QString>
#include <QVector>

// A stand-in for the URL download that fetches nothing and records each call
// as (url, path), in the order the calls arrive from the worker threads.
namespace downloadrecorder {

QVector<QPair<QString, QString>> calls();

} // namespace downloadrecorder
