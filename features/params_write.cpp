#include "app/form1.h"

#include "serial/protocol.h"

#include <QLocale>

void TForm1::ButtonSendParamsClick()
{
    if (FClosed)
        return;
    velmor::ParamInputs in;
    in.p = EditP->text();
    in.i = EditI->text();
    in.d = EditD->text();
    in.ff0 = Edit0->text();
    in.ff1 = Edit1p->text();
    in.deadband = EditB->text();
    in.maxOutput = EditM->text();
    in.maxFault = EditF->text();
    in.multiplier = EditX->text();
    in.ticks = EditT->text();
    in.x2Checked = Rb_x2->isChecked();
    const velmor::TParamStrings commands =
        velmor::buildParameterCommands(in, QLocale().groupSeparator());
    PendingCommands->clear();
    PendingCommands->append(commands.inSendOrder());
    if (!PendingCommands->isEmpty() && Ser->InstanceActive())
        SendNextPending();
}

// The chain recurses once per queued command (eleven levels), never per received byte.
void TForm1::SendNextPending()
{
    if (FClosed || PendingCommands->isEmpty())
        return;
    const QString cmd = PendingCommands->first();
    const QByteArray bytes = cmd.toLatin1();
    Ser->SendString(bytes + velmor::CommandTerminator);
    LogSent(bytes);
    const QByteArray reply = WaitReply(velmor::ParameterWait);
    if (FClosed)
        return;
    LogReceived(reply);
    AckReceived(cmd);
}

void TForm1::AckReceived(const QString &)
{
    if (!PendingCommands->isEmpty())
        PendingCommands->removeFirst();
    if (!PendingCommands->isEmpty())
        SendNextPending();
}
