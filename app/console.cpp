/*
 * Turns received bytes into console lines while CB_LogAll is checked, queues them in FConsole,
 * then requests the scroll.
 */
#include "app/form1.h"

#include "serial/protocol.h"

void TForm1::MemoAppendLines(const QStringList &lines)
{
    FConsole->append(lines);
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

void TForm1::ScrollMemoToEnd()
{
    // Takes effect with the lines queued before it.
    FConsole->scrollToEnd();
}

void TForm1::Clear_consolClick()
{
    // Also drops lines and a scroll still waiting for a flush, so none reappear afterwards.
    FConsole->clear();
}
