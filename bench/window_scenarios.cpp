// The window as the operator has it: TForm1 shown on the platform QT_QPA_PLATFORM names,
// driven through its controls, against a peer process on a real pseudo-terminal.

#include "figures.h"
#include "proc_stats.h"
#include "stream_peer.h"
#include "x_probe.h"

#include "app/form1.h"
#include "app/runs_panel.h"
#include "charts/chart.h"
#include "session/session_format.h"
#include "session/session_save.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFileInfo>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QTemporaryDir>
#include <QTimer>
#include <QWindow>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <random>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace bench {

velmor::StepRun syntheticRun(int n, int k);

namespace {

constexpr int TestDeadlineMs = 8000; // the step test's own limit

void processEventsFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

/// Processes events until done() or timeoutMs; returns done().
template <class Done> bool processEventsUntil(Done done, int timeoutMs)
{
    const int64_t until = monoNs() + int64_t(timeoutMs) * 1000000;
    // Sleeps between events: processEvents with a time limit returns at once when nothing is
    // pending, and spinning on it would be counted as the window's CPU. The timer wakes the
    // loop to look at done() again.
    QTimer look;
    look.start(2);
    while (!done() && monoNs() < until)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    return done();
}

// From here on VmHWM is the peak since now (Linux 4.0 and later).
void resetPeakRss()
{
    const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
    if (fd >= 0) {
        (void)!::write(fd, "5", 1);
        ::close(fd);
    }
}

std::string rateKey(double linesPerSecond)
{
    return std::to_string(long(linesPerSecond));
}

class Window {
public:
    Window()
    {
        form.SetMessageFunction(
            [](QWidget *, const QString &text) { note("message box: " + text.toStdString()); });
        form.SetSaveQuestion([](QWidget *, const QString &) { return TForm1::SaveChoice::Discard; });
        form.show();
        processEventsUntil([&] { return form.windowHandle() && form.windowHandle()->isExposed(); },
                           10000);
        processEventsFor(200);
    }

    template <class T> T *get(const char *name)
    {
        T *w = form.findChild<T *>(QLatin1String(name));
        if (!w)
            qFatal("no control %s", name);
        return w;
    }

    bool connectTo(const std::string &path)
    {
        get<QComboBox>("ComboPort")->setEditText(QString::fromStdString(path));
        get<QPushButton>("ButtonConnect")->click();
        processEventsFor(100);
        return get<QPushButton>("ButtonConnect")->text() == QLatin1String("Disconnect");
    }

    void prepareTest(bool logAll)
    {
        get<QLineEdit>("Prediv")->setText("1");
        get<QLineEdit>("Step")->setText("2");
        get<QCheckBox>("CB_LogAll")->setChecked(logAll);
    }

    TForm1 form;
};

/// One step test from the click on Test until its last batch of points is on the charts.
struct TestResult {
    double xServerSeconds = NAN; ///< CPU of the X server meanwhile, when its pid is known
    int64_t clickNs = 0;
    int64_t returnNs = 0; ///< the click returned: END seen or the deadline passed
    int64_t doneNs = 0;   ///< the charts' last redraw painted
    double cpuSeconds = 0;
    long plotted = 0;
    bool beforeDeadline = false;
};

TestResult runTest(Window &w, pid_t xServer = 0)
{
    TChart *charts[2] = {w.get<TChart>("Error"), w.get<TChart>("Output")};
    // Points each chart held when it last redrew: a chart with more now still owes a redraw.
    int drawnCount[2] = {-1, -1};
    std::vector<QMetaObject::Connection> links;
    for (int i = 0; i < 2; ++i)
        links.push_back(QObject::connect(charts[i], &QCustomPlot::afterReplot,
                                         [&, i] { drawnCount[i] = charts[i]->Series().Count(); }));
    TestResult r;
    const pid_t self = getpid();
    const double cpu0 = cpuSeconds(self);
    const double x0 = xServer > 0 ? cpuSeconds(xServer) : NAN;
    r.clickNs = monoNs();
    w.get<QPushButton>("Test")->click();
    r.returnNs = monoNs();
    r.beforeDeadline = r.returnNs - r.clickNs < int64_t(TestDeadlineMs) * 1000000;
    // The charts redraw at most every RedrawIntervalMs after the last points: that redraw is
    // part of showing the test.
    processEventsUntil(
        [&] {
            return drawnCount[0] == charts[0]->Series().Count() &&
                   drawnCount[1] == charts[1]->Series().Count();
        },
        5000);
    // The redraw only schedules the paint of the widget; this pass paints it.
    QCoreApplication::processEvents();
    r.doneNs = monoNs();
    r.cpuSeconds = cpuSeconds(self) - cpu0;
    if (xServer > 0)
        r.xServerSeconds = cpuSeconds(xServer) - x0;
    r.plotted = charts[0]->Series().Count() + charts[1]->Series().Count();
    for (const auto &link : links)
        QObject::disconnect(link);
    return r;
}

// What the process has handed to write() so far (/proc/self/io wchar).
double bytesHandedToWrite()
{
    FILE *f = std::fopen("/proc/self/io", "r");
    if (!f)
        return NAN;
    char name[64];
    unsigned long long value = 0;
    double found = NAN;
    while (std::fscanf(f, "%63s %llu", name, &value) == 2)
        if (std::strcmp(name, "wchar:") == 0)
            found = double(value);
    std::fclose(f);
    return found;
}

int streamScenario(StreamPeer &peer, const Args &args)
{
    const double rate = number(args, "rate", 1000);
    const bool logAll = number(args, "logall", 0) != 0;
    // unsaved=N: the window first restores N unsaved runs of 8,000 samples from a recovery
    // copy, as after a crash late in a long session, and keeps its copy from then on.
    const int unsaved = int(number(args, "unsaved", -1));
    const std::string key = "stream." + rateKey(rate) + (logAll ? ".log" : "") +
                            (unsaved >= 0 ? ".unsaved" + std::to_string(unsaved) : "");
    Window w;
    QTemporaryDir copyDir;
    const QString recovery = copyDir.filePath(QStringLiteral("recovery.json"));
    if (unsaved >= 0) {
        if (unsaved > 0) {
            velmor::RunHistory kept;
            for (int k = 0; k < unsaved; ++k)
                kept.add(syntheticRun(8000, k % 40));
            if (!velmor::saveSession(recovery, kept).isEmpty())
                return 2;
        }
        w.form.UseRecoveryFile(recovery);
        if (unsaved > 0)
            w.form.AnswerRecoveryOffer(true);
        if (w.form.Document().runs().size() != unsaved)
            return 2;
    }
    if (!w.connectTo(peer.path()))
        return 2;
    w.prepareTest(logAll);
    processEventsFor(300);
    const pid_t xServer = pid_t(number(args, "xpid", 0));
    const qint64 copyBefore = QFileInfo(recovery).size();
    const double handedBefore = bytesHandedToWrite();
    const TestResult r = runTest(w, xServer);
    if (unsaved >= 0) {
        // What the run's end added to the copy, and all the process wrote meanwhile (the
        // copy, the port's commands, anything else).
        processEventsFor(500);
        figure(key + ".copy_bytes_per_run_end", double(QFileInfo(recovery).size() - copyBefore));
        figure(key + ".write_bytes_per_run_end", bytesHandedToWrite() - handedBefore);
        // The part of the copy done before the change returns: one run's line encoded.
        velmor::RunRecord record;
        record.number = 1;
        record.run = syntheticRun(8000, 7);
        std::vector<double> encodeMs;
        for (int i = 0; i < 9; ++i) {
            const int64_t t0 = monoNs();
            const QByteArray line = velmor::sessionRunLine(record, 1000);
            encodeMs.push_back(secondsBetween(t0, monoNs()) * 1e3);
            if (line.isEmpty())
                return 2;
        }
        figure(key + ".encode_8000_ms", percentile(encodeMs, 0.5));
    }
    StreamReport end, done;
    const bool ended = peer.waitScheduleEnd(end, 2000);
    const bool finished = peer.waitReport(done, 2000);
    const double lines = ended ? double(end.lines) : NAN;
    const double wall = secondsBetween(r.clickNs, r.doneNs);
    figure(key + ".cpu_share", r.cpuSeconds / wall);
    // Per line the tool handled: after a deadline that is fewer than were sent.
    figure(key + ".cpu_us_per_line", r.cpuSeconds / double(r.plotted) * 1e6);
    if (xServer > 0) {
        // Drawing on the screen is the X server's work, not counted in the window's CPU.
        figure(key + ".x_cpu_share", r.xServerSeconds / wall);
        figure(key + ".x_cpu_us_per_line", r.xServerSeconds / double(r.plotted) * 1e6);
    }
    figure(key + ".unread_kib", ended ? double(end.backlogAtEnd + end.queuedAtEnd) / 1024.0 : NAN);
    // Only meaningful when END was seen: otherwise the test stopped at its deadline.
    const bool endSeen = r.beforeDeadline && finished && r.plotted == end.lines;
    figure(key + ".end_seen", endSeen ? 1 : 0);
    figure(key + ".last_byte_to_end_ms",
           endSeen ? secondsBetween(done.lastByteNs, r.returnNs) * 1e3 : NAN);
    figure(key + ".schedule_end_to_end_ms",
           endSeen ? secondsBetween(end.scheduleEndNs, r.returnNs) * 1e3 : NAN);
    figure(key + ".plotted_share", double(r.plotted) / lines);
    if (!endSeen)
        note(key + ": END not seen before the test's 8 s deadline (" + std::to_string(r.plotted) +
             " of " + std::to_string(long(lines)) + " lines plotted)");
    return 0;
}

int flatScenario(StreamPeer &peer, const Args &args)
{
    const long lines = long(number(args, "lines", 1000000));
    Window w;
    if (!w.connectTo(peer.path()))
        return 2;
    w.prepareTest(false);
    processEventsFor(300);
    const TestResult r = runTest(w);
    StreamReport done;
    const bool finished = peer.waitReport(done, 2000);
    const bool endSeen = r.beforeDeadline && finished && r.plotted == lines;
    const double seconds = secondsBetween(r.clickNs, r.doneNs);
    figure("flat.lines_per_s", double(r.plotted) / seconds);
    figure("flat.seconds", seconds);
    figure("flat.end_seen", endSeen ? 1 : 0);
    figure("flat.cpu_share", r.cpuSeconds / seconds);
    if (!endSeen)
        note("flat: END not seen before the test's 8 s deadline (" + std::to_string(r.plotted) +
             " of " + std::to_string(lines) + " lines plotted)");
    return 0;
}

/// Milliseconds from writing the poll command to the whole answer being readable, measured
/// with a plain descriptor on the same pty (median of `rounds`).
double pollReplyMs(const std::string &path, int rounds)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
    if (fd < 0)
        return NAN;
    termios tio{};
    tcgetattr(fd, &tio);
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    std::vector<double> ms;
    for (int i = 0; i < rounds; ++i) {
        std::string got;
        const int64_t t0 = monoNs();
        if (::write(fd, "h\r", 2) != 2)
            break;
        while (got.size() < 3 || got.compare(got.size() - 3, 3, ">\r\n") != 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                break;
            char buf[256];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            got.append(buf, size_t(n));
        }
        ms.push_back(secondsBetween(t0, monoNs()) * 1e3);
    }
    ::close(fd);
    return ms.empty() ? NAN : percentile(ms, 0.5);
}

int pollScenario(StreamPeer &peer, const Args &args)
{
    const double seconds = number(args, "seconds", 20);
    const int intervalMs = 5;
    const double replyMs = pollReplyMs(peer.path(), 400);
    Window w;
    if (!w.connectTo(peer.path()))
        return 2;
    w.get<QLineEdit>("EditInterval")->setText(QString::number(intervalMs));
    processEventsFor(300);
    const long before = peer.stats().polls;
    const int64_t t0 = monoNs();
    w.get<QPushButton>("ButtonStart")->click();
    processEventsFor(int(seconds * 1000));
    w.get<QPushButton>("ButtonStop")->click();
    const int64_t t1 = monoNs();
    processEventsFor(50);
    const long polls = peer.stats().polls - before;
    const double perSecond = double(polls) / secondsBetween(t0, t1);
    const double ideal = 1000.0 / (intervalMs + replyMs);
    figure("poll.reply_ms", replyMs);
    figure("poll.polls_per_s", perSecond);
    figure("poll.ideal_per_s", ideal);
    figure("poll.ratio", perSecond / ideal);
    return 0;
}

int memoryScenario(StreamPeer &peer, const Args &args)
{
    const long lines = long(number(args, "lines", 600000));
    Window w;
    if (!w.connectTo(peer.path()))
        return 2;
    w.prepareTest(true);
    processEventsFor(500);
    const long rss0 = statusKiB("VmRSS");
    resetPeakRss();
    const TestResult r = runTest(w);
    processEventsFor(500);
    const long rss1 = statusKiB("VmRSS"), hwm1 = statusKiB("VmHWM");
    const bool endSeen = r.beforeDeadline && r.plotted == lines;
    figure("memory.rss_growth_mib", double(rss1 - rss0) / 1024.0);
    figure("memory.peak_growth_mib", double(hwm1 - rss0) / 1024.0);
    // Lines as shown: a block of the memo may hold several, split by line separators, which
    // the plain text turns into line breaks.
    const QString shown = w.get<QPlainTextEdit>("MemoRaw")->toPlainText();
    figure("memory.memo_lines", shown.isEmpty() ? 0 : double(shown.count(QLatin1Char('\n')) + 1));
    figure("memory.plotted_share", double(r.plotted) / double(lines));
    figure("memory.end_seen", endSeen ? 1 : 0);
    if (!endSeen)
        note("memory: END not seen before the test's 8 s deadline (" + std::to_string(r.plotted) +
             " of " + std::to_string(lines) + " lines plotted)");
    return 0;
}

// ---- click latency ----

/// Shared between the GUI thread and the thread that clicks.
struct ClickState {
    std::atomic<int64_t> armedFrom{INT64_MAX};
    std::atomic<int64_t> armedUntil{0};
    std::atomic<int> toggles{0};
    std::atomic<int64_t> firstPaintNs{0}; // first paint of the box after a press
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
};

/// Stamps the box's paints.
class PaintStamp : public QObject {
public:
    PaintStamp(QWidget *box, ClickState &state) : box_(box), state_(state)
    {
        box_->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == box_ && event->type() == QEvent::Paint) {
            int64_t none = 0;
            state_.firstPaintNs.compare_exchange_strong(none, monoNs());
        }
        return false;
    }

private:
    QWidget *box_;
    ClickState &state_;
};

struct ClickTarget {
    // X: the top-level window and, in its device pixels, the box and the point clicked.
    unsigned long window = 0;
    RootRect boxInWindow;
    int clickX = 0, clickY = 0;
    // Without X: where the events go.
    QPointer<QWidget> box;
    QPointF local, global;
    const QPointingDevice *device = nullptr;
};

struct ClickSamples {
    std::vector<double> pixelsMs; // press to the box's pixels changed on the X screen
    std::vector<double> paintMs;  // press to the box's first paint
    int timeouts = 0;
    bool failed = false;
    std::string failure;
};

constexpr double ClickTimeoutMs = 10000;

// Runs on a thread of its own: waits for an armed moment, clicks, and watches for the
// result, never touching a widget (events are posted, the X screen read on its own link).
void clickLoop(ClickState &state, const ClickTarget &target, bool useX, int clicks, unsigned seed,
               ClickSamples &out)
{
    std::unique_ptr<XProbe> x;
    RootRect rect;
    if (useX) {
        x = std::make_unique<XProbe>();
        int cx = 0, cy = 0;
        if (!x->ok() ||
            !x->toRoot(target.window, target.boxInWindow.x, target.boxInWindow.y, rect.x, rect.y) ||
            !x->toRoot(target.window, target.clickX, target.clickY, cx, cy)) {
            out.failed = true;
            out.failure = "no XTEST link to the display";
            state.done = true;
            return;
        }
        rect.width = target.boxInWindow.width;
        rect.height = target.boxInWindow.height;
        // Hovering may repaint the box: the pointer moves there once, before any click.
        x->movePointer(cx, cy);
        sleepMs(400);
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> pause(60, 250);
    const int64_t giveUp = monoNs() + 240ll * 1000000000;
    for (int i = 0; i < clicks && !state.stop; ++i) {
        sleepMs(pause(rng));
        // A random moment inside an armed window (well before it closes).
        for (;;) {
            const int64_t now = monoNs();
            if (state.stop || now > giveUp)
                break;
            if (now >= state.armedFrom && now + 300000000 <= state.armedUntil)
                break;
            sleepMs(1);
        }
        if (state.stop || monoNs() > giveUp) {
            out.failed = true;
            out.failure = "no armed moment for click " + std::to_string(i + 1);
            break;
        }
        // The previous click must have been taken, or its late repaint would count here.
        const int64_t waitUntil = monoNs() + int64_t(ClickTimeoutMs * 1e6);
        while (state.toggles < i && monoNs() < waitUntil)
            sleepMs(0.5);
        std::string before;
        if (x) {
            before = x->grab(rect);
            for (int settle = 0; settle < 100; ++settle) {
                sleepMs(10);
                const std::string again = x->grab(rect);
                if (again == before)
                    break;
                before = again;
            }
        }
        state.firstPaintNs = 0;
        const int64_t t0 = monoNs();
        if (x) {
            x->click();
        } else {
            auto post = [&](QEvent::Type type, Qt::MouseButtons buttons) {
                QCoreApplication::postEvent(target.box.data(),
                                            new QMouseEvent(type, target.local, target.global,
                                                            Qt::LeftButton, buttons, Qt::NoModifier,
                                                            target.device));
            };
            post(QEvent::MouseButtonPress, Qt::LeftButton);
            post(QEvent::MouseButtonRelease, Qt::NoButton);
        }
        const int64_t limit = t0 + int64_t(ClickTimeoutMs * 1e6);
        int64_t seen = 0;
        while (!seen && monoNs() < limit) {
            if (x) {
                const std::string now = x->grab(rect);
                if (!now.empty() && now != before)
                    seen = monoNs();
                else
                    sleepMs(0.3);
            } else if (state.firstPaintNs != 0) {
                seen = state.firstPaintNs;
            } else {
                sleepMs(0.1);
            }
        }
        if (!seen) {
            ++out.timeouts;
            (x ? out.pixelsMs : out.paintMs).push_back(ClickTimeoutMs);
            continue;
        }
        if (x)
            out.pixelsMs.push_back(secondsBetween(t0, seen) * 1e3);
        const int64_t painted = state.firstPaintNs;
        if (painted)
            out.paintMs.push_back(secondsBetween(t0, painted) * 1e3);
    }
    state.done = true;
}

int clickScenario(StreamPeer &peer, const Args &args)
{
    const std::string phase = text(args, "phase", "idle");
    const int clicks = int(number(args, "clicks", 50));
    const unsigned seed = unsigned(number(args, "seed", 1));
    const bool useX = QGuiApplication::platformName() == QLatin1String("xcb");
    if (useX && !XProbe::supported()) {
        note("click." + phase + ": built without XTEST, no clicks under X");
        return 0;
    }
    Window w;
    if (!w.connectTo(peer.path()))
        return 2;
    w.prepareTest(false);
    // A harmless check box: its change handler does nothing.
    QCheckBox *box = w.get<QCheckBox>("CB_auto_fw_rw");
    const bool initial = box->isChecked();
    ClickState state;
    QObject::connect(box, &QAbstractButton::toggled, [&] { ++state.toggles; });
    PaintStamp stamp(box, state);

    ClickTarget target;
    const int indicator = box->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, box);
    const QPoint local(std::min(indicator / 2 + 1, box->width() / 2), box->height() / 2);
    const qreal ratio = w.form.devicePixelRatioF();
    const QPoint boxAt = box->mapTo(&w.form, QPoint(0, 0));
    const QPoint clickAt = box->mapTo(&w.form, local);
    target.window = w.form.winId();
    target.boxInWindow = {int(boxAt.x() * ratio), int(boxAt.y() * ratio), int(box->width() * ratio),
                          int(box->height() * ratio)};
    target.clickX = int(clickAt.x() * ratio);
    target.clickY = int(clickAt.y() * ratio);
    target.box = box;
    target.local = local;
    target.global = box->mapToGlobal(local);
    target.device = QPointingDevice::primaryPointingDevice();
    processEventsFor(300);

    ClickSamples samples;
    std::thread clicker([&] { clickLoop(state, target, useX, clicks, seed, samples); });
    const int64_t giveUp = monoNs() + 300ll * 1000000000;
    int tests = 0;
    if (phase == "idle") {
        state.armedFrom = monoNs();
        state.armedUntil = INT64_MAX;
        processEventsUntil([&] { return state.done.load(); }, 280000);
    } else {
        // Step tests one after another; clicks only while one runs (a stream lasts 5 s from
        // the command, a silent test its 8 s deadline).
        const int64_t window = phase == "stream" ? 4800 : 7800; // silent, trickle: deadline
        while (!state.done && monoNs() < giveUp) {
            ++tests;
            const int64_t now = monoNs();
            state.armedFrom = now + 150000000;
            state.armedUntil = now + window * 1000000;
            w.get<QPushButton>("Test")->click();
            state.armedUntil = 0;
            QCoreApplication::processEvents();
        }
    }
    state.stop = true;
    clicker.join();
    processEventsFor(100);
    if (box->isChecked() != initial)
        box->setChecked(initial);

    const std::string key = "click." + phase;
    if (samples.failed)
        note(key + ": " + samples.failure);
    const std::vector<double> &primary = useX ? samples.pixelsMs : samples.paintMs;
    figure(key + ".p50_ms", percentile(primary, 0.5));
    figure(key + ".p99_ms", percentile(primary, 0.99));
    figure(key + ".max_ms", percentile(primary, 1.0));
    figure(key + ".clicks", double(primary.size()));
    figure(key + ".timeouts", samples.timeouts);
    if (phase != "idle")
        figure(key + ".tests", tests);
    if (useX) {
        figure(key + ".paint_p50_ms", percentile(samples.paintMs, 0.5));
        figure(key + ".paint_p99_ms", percentile(samples.paintMs, 0.99));
        figure(key + ".paint_max_ms", percentile(samples.paintMs, 1.0));
    }
    return 0;
}

} // namespace

/// A run of n samples shaped like a damped step, its gains varied by k.
velmor::StepRun syntheticRun(int n, int k)
{
    velmor::StepRun run;
    run.startedAt = QDateTime::currentDateTimeUtc();
    run.step = 200;
    run.prediv = 1;
    run.ended = velmor::RunEnd::End;
    run.params.set(velmor::SettingKey::P, QString::number(1 + 0.25 * k));
    run.params.set(velmor::SettingKey::D, QString::number(16 - k));
    run.params.set(velmor::SettingKey::MaxOutput, QStringLiteral("255"));
    run.params.set(velmor::SettingKey::MaxFault, QStringLiteral("1000"));
    for (int i = 0; i < n; ++i) {
        const double y = 200 * (1 - std::exp(-i / (20.0 + k)) * std::cos(i / (15.0 + k)));
        run.error.push_back(int32_t(200 - y));
        run.output.push_back(255 * std::exp(-i / 30.0) * std::cos(i / 10.0));
    }
    return run;
}

// Adding a run with eight runs overlaid, and redrawing both charts: one frame's worth.
// With kept=N the table holds N more runs first, as after a long tuning session.
int overlaysScenario(const Args &args)
{
    const int overlays = int(number(args, "overlays", 8));
    const int samples = int(number(args, "samples", 1000));
    const int repeats = int(number(args, "repeats", 15));
    const int kept = int(number(args, "kept", 0));
    const std::string prefix = kept > 0 ? "overlays.kept" : "overlays";
    Window w;
    auto *panel = w.get<RunsPanel>("RunsPanel");
    TChart *charts[2] = {w.get<TChart>("Error"), w.get<TChart>("Output")};
    for (int k = 0; k < kept; ++k)
        w.form.Document().addRun(syntheticRun(samples, k % 40));
    QList<int> selected;
    for (int k = 0; k < overlays; ++k)
        selected << w.form.Document().addRun(syntheticRun(samples, k));
    panel->selectRuns(selected);
    processEventsFor(300);
    std::vector<double> addMs, redrawMs;
    for (int i = 0; i < repeats; ++i) {
        const int64_t t0 = monoNs();
        // A run ends: its row goes in, the overlays are drawn again, both charts redraw.
        w.form.Document().addRun(syntheticRun(samples, overlays + i));
        for (TChart *chart : charts)
            chart->replot(QCustomPlot::rpImmediateRefresh);
        const int64_t t1 = monoNs();
        for (TChart *chart : charts)
            chart->replot(QCustomPlot::rpImmediateRefresh);
        const int64_t t2 = monoNs();
        addMs.push_back(secondsBetween(t0, t1) * 1e3);
        redrawMs.push_back(secondsBetween(t1, t2) * 1e3);
        processEventsFor(20);
    }
    figure(prefix + ".drawn", charts[0]->OverlayCount());
    figure(prefix + ".add_and_redraw_p50_ms", percentile(addMs, 0.5));
    figure(prefix + ".add_and_redraw_max_ms", percentile(addMs, 1.0));
    figure(prefix + ".redraw_p50_ms", percentile(redrawMs, 0.5));
    figure(prefix + ".redraw_max_ms", percentile(redrawMs, 1.0));
    return 0;
}

int windowScenario(const std::string &name, const Args &args, int argc, char **argv)
{
    StreamPlan plan;
    if (name == "stream") {
        plan.kind = StreamPlan::Kind::Paced;
        plan.linesPerSecond = number(args, "rate", 1000);
        plan.seconds = number(args, "seconds", 5);
    } else if (name == "flat" || name == "memory") {
        plan.kind = StreamPlan::Kind::FlatLines;
        plan.lines = long(number(args, "lines", name == "flat" ? 1000000 : 600000));
    } else if (name == "click") {
        const std::string phase = text(args, "phase", "idle");
        plan.kind = phase == "silent"    ? StreamPlan::Kind::Silent
                    : phase == "trickle" ? StreamPlan::Kind::Trickle
                                         : StreamPlan::Kind::Paced;
        plan.linesPerSecond = number(args, "rate", 120000);
        plan.seconds = 5;
    } else if (name == "poll" || name == "overlays") {
        plan.kind = StreamPlan::Kind::Silent;
    } else {
        return 2;
    }
    // The peer is forked before the toolkit starts any thread.
    StreamPeer peer(plan);
    QApplication app(argc, argv);
    if (name == "stream")
        return streamScenario(peer, args);
    if (name == "flat")
        return flatScenario(peer, args);
    if (name == "memory")
        return memoryScenario(peer, args);
    if (name == "click")
        return clickScenario(peer, args);
    if (name == "overlays")
        return overlaysScenario(args);
    return pollScenario(peer, args);
}

} // namespace bench
