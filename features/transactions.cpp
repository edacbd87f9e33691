#include "app/form1.h"

#include <QCoreApplication>

QByteArray TForm1::RecvStringL(int timeoutMs)
{
    const QByteArray line = Ser->RecvString(timeoutMs);
    LogRawChunk(line);
    if (FConnectedShown && !Ser->InstanceActive())
        ShowDisconnected(); // the device went away (unplugged, hung up)
    return line;
}

void TForm1::FlushWaitingLogged()
{
    // The first byte pulls everything the driver holds into the line buffer, so normally
    // one byte is dropped and the rest heads the poll reply.
    QByteArray stray;
    while (Ser->WaitingData() > 0)
        stray.append(char(Ser->RecvByte(0)));
    if (!stray.isEmpty())
        LogRawChunk(stray);
}

QByteArray TForm1::WaitReply(const velmor::ReplyWaitRule &rule,
                             const std::function<void(const QByteArray &)> &onLine)
{
    struct DepthGuard {
        TForm1 &form;
        explicit DepthGuard(TForm1 &f) : form(f) { ++form.FWaitDepth; }
        ~DepthGuard()
        {
            if (--form.FWaitDepth > 0)
                return;
            form.FlushConsole();
            if (form.FClosed)
                form.ReleaseOwned();
        }
    } guard(*this);

    velmor::ReplyWaitIo io;
    io.pump = [this] {
        QCoreApplication::processEvents();
        return !FClosed;
    };
    io.receive = [this](int timeoutMs) { return RecvStringL(timeoutMs); };
    io.now = FClock;
    io.onLine = onLine;
    return velmor::runReplyWait(rule, io);
}
