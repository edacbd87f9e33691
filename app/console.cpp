#include "app/form1.h"

#include "serial/protocol.h"

#include <QTextCursor>

void TForm1::MemoAppendLines(const QStringList &lines)
{
    FMemoPending += lines;
    // The memo keeps only the newest lines; older pending ones would go at once.
    if (FMemoPending.size() > 2 * velmor::MaxConsoleLines)
        FMemoPending.erase(FMemoPending.begin(), FMemoPending.end() - velmor::MaxConsoleLines);
    ConsoleChanged();
}

void TForm1::ConsoleChanged()
{
    // Inside a reply wait lines may stream in by the thousand: each insert makes the memo
    // recount its whole document, so they are inserted in batches, at most one redraw
    // interval late, and at the end of the wait. Anywhere else they go in at once.
    if (!Ctl || !Ctl->busy())
        FlushConsole();
    else if (!FMemoRedraw.isActive())
        FMemoRedraw.start();
}

void TForm1::FlushConsole()
{
    FMemoRedraw.stop();
    if (!FMemoPending.isEmpty()) {
        QTextCursor cursor(MemoRaw->document());
        cursor.movePosition(QTextCursor::End);
        cursor.beginEditBlock();
        if (FMemoHasLines)
            cursor.insertBlock();
        cursor.insertText(FMemoPending.join(QLatin1Char('\n')));
        cursor.endEditBlock();
        FMemoHasLines = true;
        FMemoPending.clear();
    }
    if (FMemoScrollPending) {
        FMemoScrollPending = false;
        QTextCursor cursor = MemoRaw->textCursor();
        cursor.movePosition(QTextCursor::End);
        MemoRaw->setTextCursor(cursor);
    }
}

void TForm1::LogRawChunk(const QByteArray &s)
{
    if (s.isEmpty() || !CB_LogAll->isChecked())
        return;
    MemoAppendLines(velmor::consoleRawLines(s));
    ScrollMemoToEnd();
}

void TForm1::LogReceived(const QByteArray &data)
{
    if (!CB_LogAll->isChecked())
        return;
    MemoAppendLines(velmor::consoleTrimmedLines(data));
    ScrollMemoToEnd();
}

// Sent commands are not shown.
void TForm1::LogSent(const QByteArray &) {}

void TForm1::ScrollMemoToEnd()
{
    // Takes effect with the lines queued before it.
    FMemoScrollPending = true;
    ConsoleChanged();
}

void TForm1::Clear_consolClick()
{
    FMemoPending.clear();
    FMemoScrollPending = false;
    MemoRaw->clear();
    FMemoHasLines = false;
}
