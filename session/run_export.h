#pragma once

#include "session/run_history.h"

#include <QIODevice>
#include <QList>
#include <QString>
#include <optional>

// Comma-separated exports of finished runs, for spreadsheets: the window's "Export CSV" and
// the command line's step --csv write the same tables. An exporter writes to a device it is
// given; none asks for a file name.

namespace velmor {

/// The header of the runs CSV (writeRunsCsv), one row per sample; the position is step - e.
inline constexpr char RunsCsvColumns[] = "run,k,cycles,ms,error,output,position";

/// One long table of the given runs: run,k,cycles,ms,error,output,position with a header
/// line; cycles = k * prediv, ms empty when the servo rate is unknown, output empty where a
/// sample has none, position = step - e[k]. Comma-separated with '.' decimals whatever the
/// locale, lines ended by CR LF, so that a spreadsheet opens it as is.
void writeRunsCsv(QIODevice &out, const QList<const RunRecord *> &runs, double servoRateHz);

/// One row per run: number,started_at,step,prediv, the eleven parameter texts (paramName
/// order) and the metrics under namedMetrics' names, computed with the servo rate when it is
/// known (then also the times in seconds). Empty cells for missing values; the same CSV rules
/// as writeRunsCsv.
void writeRunsSummaryCsv(QIODevice &out, const QList<const RunRecord *> &runs,
                         double servoRateHz);

/// Where the summary of an export to path goes: beside it, "-summary" added to its base name
/// ("runs.csv" gives "runs-summary.csv"; without a suffix ".csv").
QString summaryCsvPath(const QString &path);

/// A file an export could not write, and why.
struct ExportFailure {
    QString path;
    QString reason;
};

/// The samples table to path and the summary table to summaryCsvPath(path), each replaced
/// whole or left as it was; the first that could not be written, or nothing.
std::optional<ExportFailure> exportRunsCsv(const QString &path,
                                           const QList<const RunRecord *> &runs,
                                           double servoRateHz);

} // namespace velmor
