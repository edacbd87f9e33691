// Takes the README's screenshot: the window connected to the simulated controller, three
// step tests with different gains, two of them overlaid, the first pinned as baseline.
//   velmor-shot PATH-TO-velmor-sim OUTPUT.png [WIDTHxHEIGHT]

#include "app/form1.h"
#include "app/runs_panel.h"
#include "app/suggest_panel.h"
#include "app/tune_panel.h"
#include "charts/chart.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QTableView>
#include <QTimer>
#include <cstdio>

namespace {

template <class T> T *control(TForm1 &form, const char *name)
{
    T *w = form.findChild<T *>(QLatin1String(name));
    if (!w)
        qFatal("no control %s", name);
    return w;
}

void settle(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc < 3) {
        std::fprintf(stderr, "usage: velmor-shot PATH-TO-velmor-sim OUTPUT.png [WxH]\n");
        return 2;
    }
    QProcess sim;
    sim.start(QString::fromLocal8Bit(argv[1]), {QStringLiteral("--seed"), QStringLiteral("3")});
    if (!sim.waitForReadyRead(5000))
        return 2;
    const QString port = QString::fromLocal8Bit(sim.readLine()).trimmed();

    TForm1 form;
    // Its runs are thrown away at the end: no question to answer.
    form.SetSaveQuestion([](QWidget *, const QString &) { return TForm1::SaveChoice::Discard; });
    form.SetMessageFunction([](QWidget *, const QString &text) {
        std::fprintf(stderr, "message: %s\n", qPrintable(text));
    });
    if (argc > 3) {
        const QStringList size = QString::fromLocal8Bit(argv[3]).split(QLatin1Char('x'));
        if (size.size() == 2)
            form.resize(size[0].toInt(), size[1].toInt());
    }
    form.show();
    settle(300);
    control<QComboBox>(form, "ComboPort")->setEditText(port);
    control<QPushButton>(form, "ButtonConnect")->click();
    control<QLineEdit>(form, "Prediv")->setText(QStringLiteral("4"));
    control<QLineEdit>(form, "Step")->setText(QStringLiteral("200"));
    control<QLineEdit>(form, "EditServoRate")->setText(QStringLiteral("1000"));
    control<QLineEdit>(form, "EditServoRate")->editingFinished();

    // Three tunings: as the controller has them, a stiffer P, then less damping.
    const QList<QPair<QString, QString>> tunings = {{{}, {}}, {"2", {}}, {"2", "8"}};
    for (const auto &[p, d] : tunings) {
        if (!p.isEmpty())
            control<QLineEdit>(form, "EditP")->setText(p);
        if (!d.isEmpty())
            control<QLineEdit>(form, "EditD")->setText(d);
        if (!p.isEmpty() || !d.isEmpty())
            control<QPushButton>(form, "ButtonSendParams")->click();
        control<QPushButton>(form, "Test")->click();
        settle(200);
    }
    auto *panel = control<RunsPanel>(form, "RunsPanel");
    form.Document().setBaseline(1);
    panel->selectRuns({1, 2});
    // The fault range (+-1000 counts) leaves a 200-count step small: zoom as an operator would.
    control<TChart>(form, "Error")->FitToData();
    settle(800);
    // SHOT_PANEL=suggest or tune: that panel instead of the window (SHOT_RUN: the run).
    const QByteArray panelName = qgetenv("SHOT_PANEL");
    QWidget *shown = &form;
    if (panelName == "suggest") {
        // SHOT_RUN: the run suggested for, the last one by default.
        const int run = qEnvironmentVariableIntValue("SHOT_RUN");
        form.OpenSuggestPanel(run > 0 ? run : 3);
        SuggestPanel *suggest = form.OpenedSuggestPanel();
        for (int i = 0; suggest && suggest->isWorking() && i < 1200; ++i)
            settle(100);
        shown = suggest;
    } else if (panelName == "tune") {
        form.OpenTunePanel();
        shown = form.findChild<TunePanel *>();
    }
    settle(500);
    const bool saved = shown && shown->grab().save(QString::fromLocal8Bit(argv[2]));
    form.close();
    sim.terminate();
    sim.waitForFinished(3000);
    return saved ? 0 : 1;
}
