/*
 * Passes console text to a ConsoleLog that writes into the memo; received data gets there only
 * while "Log all" is ticked, whereas append() takes status lines regardless.
 */
#include "features/console.h"

#include "app/console_log.h"
#include "serial/protocol.h"

#include <QCheckBox>
#include <QPlainTextEdit>

ConsoleFeature::ConsoleFeature(Widgets widgets)
    : w_(widgets), log_(std::make_unique<ConsoleLog>(*widgets.memo))
{
    // With undo on, the document would keep a history of its edits that grows with the log.
    w_.memo->document()->setUndoRedoEnabled(false);
}

ConsoleFeature::~ConsoleFeature() = default;

void ConsoleFeature::append(const QStringList &lines)
{
    log_->append(lines);
}

void ConsoleFeature::logRawChunk(const QByteArray &s)
{
    if (s.isEmpty() || !w_.logAll->isChecked())
        return;
    append(velmor::consoleRawLines(s));
    scrollToEnd();
}

void ConsoleFeature::logReceived(const QByteArray &data)
{
    if (!w_.logAll->isChecked())
        return;
    append(velmor::consoleTrimmedLines(data));
    scrollToEnd();
}

void ConsoleFeature::scrollToEnd()
{
    // Takes effect with the lines queued before it.
    log_->scrollToEnd();
}

void ConsoleFeature::clear()
{
    log_->clear();
}

void ConsoleFeature::waitStarted()
{
    log_->setDeferring(true);
}

void ConsoleFeature::waitsEnded()
{
    // Deferring ends before the flush, so lines held during the wait go in now.
    log_->setDeferring(false);
    log_->flush();
}
