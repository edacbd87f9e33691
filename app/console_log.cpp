#include "app/console_log.h"

#include "serial/protocol.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <algorithm>

namespace {

// While lines stream in, the memo shows them about seven times a second: faster than anyone
// reads, and each update lays out and paints the visible text again.
constexpr int MinFlushMs = 150;
constexpr int MaxFlushMs = 250;
// Share of the GUI thread that the fixed cost of flushes may take while lines stream.
constexpr double FlushBudget = 0.01;

} // namespace

ConsoleLog::ConsoleLog(QPlainTextEdit &memo) : memo_(memo)
{
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ConsoleLog::flush);
    sinceFlush_.start();
}

void ConsoleLog::append(const QStringList &lines)
{
    pending_ += lines;
    // Older pending lines would be trimmed at once: they never go in.
    if (pending_.size() > 2 * velmor::MaxConsoleLines)
        pending_.erase(pending_.begin(), pending_.end() - velmor::MaxConsoleLines);
    changed();
}

void ConsoleLog::scrollToEnd()
{
    scrollPending_ = true;
    changed();
}

void ConsoleLog::changed()
{
    if (!deferring_) {
        flush();
        return;
    }
    if (timer_.isActive())
        return;
    const qint64 interval =
        std::clamp(qint64(flushMs_ / FlushBudget), qint64(MinFlushMs), qint64(MaxFlushMs));
    timer_.start(int(std::max<qint64>(0, interval - sinceFlush_.elapsed())));
}

void ConsoleLog::flush()
{
    timer_.stop();
    if (pending_.isEmpty() && !scrollPending_)
        return;
    QElapsedTimer cost;
    cost.start();
    qsizetype inserted = 0;
    if (!pending_.isEmpty()) {
        QString text;
        qsizetype size = 0;
        for (const QString &line : pending_)
            size += line.size() + 1;
        text.reserve(size);
        for (const QString &line : pending_) {
            if (lines_ == 0) {
                blockLines_.back() = 1;
            } else if (blockLines_.back() < LinesPerBlock) {
                text += QChar(QChar::LineSeparator);
                ++blockLines_.back();
            } else {
                text += QLatin1Char('\n');
                blockLines_.push_back(1);
            }
            text += line;
            ++lines_;
        }
        inserted = pending_.size();
        pending_.clear();
        QTextCursor cursor(memo_.document());
        cursor.movePosition(QTextCursor::End);
        cursor.beginEditBlock();
        cursor.insertText(text);
        cursor.endEditBlock();
        trim();
    }
    if (scrollPending_) {
        scrollPending_ = false;
        QTextCursor cursor = memo_.textCursor();
        cursor.movePosition(QTextCursor::End);
        memo_.setTextCursor(cursor);
    }
    // The per-line part is small and linear; what is left is the fixed part of a flush.
    const double ms = std::max(0.0, cost.nsecsElapsed() / 1e6 - inserted * 0.002);
    flushMs_ = 0.7 * flushMs_ + 0.3 * ms;
    sinceFlush_.restart();
}

void ConsoleLog::trim()
{
    int excess = lines_ - velmor::MaxConsoleLines;
    if (excess <= 0)
        return;
    lines_ -= excess;
    int wholeBlocks = 0;
    while (excess >= blockLines_.front()) {
        excess -= blockLines_.front();
        blockLines_.pop_front();
        ++wholeBlocks;
    }
    QTextDocument *doc = memo_.document();
    const QTextBlock first = doc->findBlockByNumber(wholeBlocks);
    int end = first.position();
    if (excess > 0) {
        // The oldest lines of the block that stays: up to its excess-th line separator.
        const QString text = first.text();
        qsizetype at = -1;
        for (int k = 0; k < excess; ++k)
            at = text.indexOf(QChar(QChar::LineSeparator), at + 1);
        end += int(at) + 1;
        blockLines_.front() -= excess;
    }
    QTextCursor cursor(doc);
    cursor.setPosition(0);
    cursor.setPosition(end, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
}

void ConsoleLog::clear()
{
    pending_.clear();
    scrollPending_ = false;
    timer_.stop();
    memo_.clear();
    blockLines_.assign(1, 0);
    lines_ = 0;
}
