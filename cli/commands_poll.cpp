/*
 * Polls the controller a set number of times at a fixed interval and prints one line per poll with
 * its number, error and output, "-" standing for a value the reply lacked. A lost port ends the
 * command at once, whereas a poll without a reply just leaves its values out, and the command
 * fails for it only when no poll at all was answered. CSV rows build up in memory during the loop
 * and are written after it, so a command that fails earlier writes no CSV.
 */
#include "cli/cli.h"
#include "cli/command.h"
#include "cli/listing.h"
#include "cli/output.h"

#include <chrono>
#include <thread>

namespace velmor::cli {

namespace {

using Clock = std::chrono::steady_clock;

// Far beyond any real schedule, and small enough that adding it to a steady-clock time in
// nanoseconds cannot overflow.
constexpr int64_t MaxOffsetMs = int64_t(1) << 40;

} // namespace

int pollCommand(const Context &ctx)
{
    const int32_t interval = ctx.intValue("interval");
    const int32_t count = ctx.intValue("count");
    const bool csv = ctx.isSet("csv");
    QByteArray table = QByteArray(PollCsvColumns) + '\n';

    Controller controller;
    if (const int status = openPort(controller, ctx))
        return status;
    bool replied = false;
    const Clock::time_point start = Clock::now();
    Clock::time_point first;
    // Poll k is due (k - 1) * interval ms after start: at interval 100, poll 3 is due at 200 ms.
    // The product is taken in 64 bits because two int32_t factors can overflow 32.
    for (int32_t k = 1; k <= count; ++k) {
        // Polls keep to the schedule however long each reply took.
        if (k > 1)
            std::this_thread::sleep_until(
                start + std::chrono::milliseconds(
                            std::min<int64_t>(int64_t(k - 1) * interval, MaxOffsetMs)));
        const Clock::time_point sent = Clock::now();
        if (k == 1)
            first = sent;
        // CSV times count from the first send, so the first row holds 0.000000.
        const double seconds = std::chrono::duration<double>(sent - first).count();
        const std::optional<PollSample> sample = controller.poll();
        if (!sample)
            return ctx.fail(ExitError, QStringLiteral("port lost"));
        replied = replied || sample->hasError || sample->hasOutput;
        const QString error = sample->hasError ? QString::number(sample->error) : QString();
        const QString output = sample->hasOutput ? numberText(sample->output) : QString();
        ctx.out << k << ' ' << (sample->hasError ? error : QStringLiteral("-")) << ' '
                << (sample->hasOutput ? output : QStringLiteral("-")) << Qt::endl;
        // A missing value is an empty cell in the CSV, not the "-" of the printed line.
        if (csv)
            table += QStringLiteral("%1,%2,%3,%4\n")
                         .arg(k)
                         .arg(error, output, QString::number(seconds, 'f', 6))
                         .toUtf8();
    }
    if (!replied)
        return ctx.fail(ExitError, QStringLiteral("no reply: no poll was answered"));
    if (csv) {
        const QString path = ctx.value("csv");
        if (const QString reason = writeWholeFile(path, table); !reason.isEmpty())
            return ctx.fail(ExitError, QStringLiteral("cannot write %1: %2").arg(path, reason));
    }
    return ExitOk;
}

} // namespace velmor::cli
