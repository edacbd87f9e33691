#include "app/form1.h"

#include "serial/protocol.h"

#include <QTextCursor>

void TForm1::MemoAppendLines(const QStringList &lines)
{
    if (lines.isEmpty())
        return;
    // One edit block for all lines: the console is laid out and redrawn once per call.
    QTextCursor cursor(MemoRaw->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    if (FMemoHasLines)
        cursor.insertBlock();
    cursor.insertText(lines.join(QLatin1Char('\n')));
    cursor.endEditBlock();
    FMemoHasLines = true;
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
    QTextCursor cursor = MemoRaw->textCursor();
    cursor.movePosition(QTextCursor::End);
    MemoRaw->setTextCursor(cursor);
}

void TForm1::Clear_consolClick()
{
    MemoRaw->clear();
    FMemoHasLines = false;
}
