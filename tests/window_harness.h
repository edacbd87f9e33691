#pragma once

#include "app/form1.h"
#include "app/timer.h"
#include "charts/chart.h"
#include "own_time.h"
#include "pty_peer.h"
#include "session/controller.h"
#include "session/gain_vocabulary.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QtTest>
#include <functional>
#include <memory>

/// Processes events until done() holds or ms of the thread's own time have passed (a wait
/// that a loaded machine does not cut short); returns done().
inline bool waitOwn(OwnTime &clock, const std::function<bool()> &done, uint64_t ms)
{
    const uint64_t start = clock.nowMs();
    while (!done() && clock.nowMs() - start < ms)
        QTest::qWait(5);
    return done();
}

/// The window shown offscreen, with message boxes recorded instead of shown and an
/// optional fake clock.
struct WindowHarness {
    std::unique_ptr<TForm1> form = std::make_unique<TForm1>();
    QStringList messages;
    QStringList saveQuestions;
    TForm1::SaveChoice saveAnswer = TForm1::SaveChoice::Discard;
    uint64_t fakeNow = 0;
    uint64_t fakeStep = 0;

    WindowHarness()
    {
        form->SetMessageFunction([this](QWidget *, const QString &text) { messages << text; });
        form->SetSaveQuestion([this](QWidget *, const QString &text) {
            saveQuestions << text;
            return saveAnswer;
        });
        form->show();
    }

    /// Every reading of the clock advances it by stepMs: each reply wait then ends after
    /// deadline / stepMs passes instead of real seconds.
    void useFakeClock(uint64_t stepMs)
    {
        fakeStep = stepMs;
        form->SetClock([this] { return fakeNow += fakeStep; });
    }

    template <class T = QWidget> T *get(const char *name) const
    {
        T *w = form->findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }
    void click(const char *name) { QTest::mouseClick(get<QAbstractButton>(name), Qt::LeftButton); }
    void setText(const char *name, const QString &text) { get<QLineEdit>(name)->setText(text); }
    QString text(const char *name) const { return get<QLineEdit>(name)->text(); }
    void setCombo(const char *name, const QString &text)
    {
        get<QComboBox>(name)->setEditText(text);
    }
    QStringList consoleLines() const
    {
        return get<QPlainTextEdit>("MemoRaw")->toPlainText().split(QLatin1Char('\n'));
    }
    TLineSeries &series(const char *chart) { return get<TChart>(chart)->Series(); }
    TTimer *timer() { return get<TTimer>("Timer1"); }

    void connectTo(const QString &port)
    {
        setCombo("ComboPort", port);
        click("ButtonConnect");
    }
};

/// A window connected to a scripted peer that answered the settings command with `listing`.
struct Connected {
    PtyPeer peer;
    WindowHarness w;
    explicit Connected(const QByteArray &listing = ">\r\n")
    {
        peer.on("l\r", listing, 0, 1);
        w.connectTo(peer.path());
        if (w.get<QPushButton>("ButtonConnect")->text() != QLatin1String("Disconnect"))
            qFatal("connect failed");
    }
    /// One poll, as the timer would run it.
    void tick() { emit w.timer()->Timer(); }
};
