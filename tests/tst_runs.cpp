/*
 * Tests recorded step runs from the table cell to the file: numbering in RunHistory, cell texts
 * and tooltips, verdicts against a baseline, noise over repeats, and session and CSV output. Most
 * rows draw on a few hand-calculated runs in namedRecords(), so a changed sample there moves many
 * expected texts. Session tests write a history, read it back and compare through differences();
 * damaged files are made by changing one thing in a valid document. Start times depend on the zone
 * set in initTestCase(), and cleanup() restores the locale that csv() changes.
 */
#include "analysis/noise.h"
#include "app/run_cells.h"
#include "session/run_export.h"
#include "session/gain_vocabulary.h"
#include "session/number_text.h"
#include "session/run_history.h"
#include "session/session_file.h"
#include "session/session_format.h"
#include "session/session_save.h"

#include <QBuffer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>
#include <cmath>
#include <ctime>
#include <functional>

using namespace velmor;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();
// The en dash stands for a missing value. The em dash, written out where it is expected, means
// "nothing to report", such as no changed gain or no limit cycle.
const QString Dash = QStringLiteral("\u2013");

// "p=1.5" ... as a parameter set; each named key is seen.
ServoParams params(const QStringList &assignments)
{
    ServoParams out;
    for (const QString &assignment : assignments) {
        // Splits at the first '=' and keeps the rest untouched, blanks included;
        // changedGains_data() relies on that with "i= 0.0 ".
        const qsizetype eq = assignment.indexOf(QLatin1Char('='));
        const auto key = paramByName(assignment.left(eq));
        // An unknown key is skipped without a word, so a misspelt one shows up as a parameter that
        // was not seen.
        if (key)
            out.set(*key, assignment.mid(eq + 1));
    }
    return out;
}

// Error samples from absolute positions, so that rows read as the axis moved.
StepRun runOf(int32_t step, int32_t prediv, const QList<int> &positions)
{
    StepRun run;
    run.step = step;
    run.prediv = prediv;
    // By default a run is clean: written and ended by END. Start time, output samples and
    // parameters stay unset until a test fills them in.
    run.paramsWritten = true;
    run.ended = RunEnd::End;
    // The stored sample is the distance still to go: with step 100, position 110 becomes -10 and
    // position 98 becomes 2.
    for (int p : positions)
        run.error.push_back(step - p);
    return run;
}

// Eight of the eleven parameters. The multiplier, ticks and encoder mode stay unset and read as
// dashes in the gains tooltip. "0.00000" is there to be shown as 0.
const QStringList GainsA = {"p=1.5",    "i=0.00000",  "d=16",           "ff0=0",
                            "ff1=0.25", "deadband=3", "max-output=255", "max-fault=1000"};

// Hand-checked runs, numbered 1 to 7 in this order.
//  A: prediv 2, final 98, peak 110: overshoot 12.24 % of final, 10 % of the command, rise k1..k3 = 4 cycles, within the
//     deadband of 3 from k5 = 10 cycles (within 2 % only from k6), SSE 2, ITAE beyond the deadband of 3 = 80*2*2 + 40*4*2 + 10*8*2 = 800.
//  B: prediv 2, final 100, peak 104: overshoot 4 %, rise 4, settled from k5 = 10 cycles, SSE 0,
//     ITAE 70*2*2 + 20*4*2 + 4*8*2 = 504.
//  C: two samples, a fault, the deadline, not written: no metrics.
//  D: A's samples, port lost.  E: A, window closed, not written, no FF1 text.
//  G: back at the start (final value 0): no overshoot, rise or settling, but SSE 100 and
//     ITAE 50*1 + 100*2 = 250.
//  H: overshoot 17 / 139 = 12.23 % of final, 0.015 below A's (11.43 % of the command);
//     settled from k2 = 4 cycles.
//  T: A's samples run with suggested gains (P 2.5, D 32) as step 3 of a tuning, predicted
//     overshoot 12 % of final, 9 % of the command and settling 12 cycles; the boxes held P 3
//     and deadband 4 at the click.
//  K: 30 / 299 = 10.03 % past the command, 0.03 above A's.
const QMap<QString, RunRecord> &namedRecords()
{
    // Built once, on first use, and then shared as const, so tests that need a variant copy the
    // run first.
    static const QMap<QString, RunRecord> records = [] {
        // The errors are 100, 80, 40, 0, -10, 0, 2, 2, 2, 2, taken every 2 cycles. The final value
        // of 98 differs from the command of 100, which sets the two overshoot figures apart.
        StepRun a = runOf(100, 2, {0, 20, 60, 100, 110, 100, 98, 98, 98, 98});
        a.params = params(GainsA);
        // 12:05 UTC is expected as 13:05:09 in the time cell, since the tests run in a zone one
        // hour ahead.
        a.startedAt = QDateTime(QDate(2026, 3, 4), QTime(12, 5, 9, 250), Qt::UTC);
        StepRun b = runOf(100, 2, {0, 30, 80, 100, 104, 100, 100, 100, 100, 100});
        b.params = params(GainsA);
        b.params.set(SettingKey::P, QStringLiteral("1.2"));
        StepRun c = runOf(100, 1, {0, 5});
        // The first error of 100 is beyond this limit of 50, which brings the fault mark into C's
        // list of marks.
        c.params = params({"max-fault=50"});
        c.paramsWritten = false;
        c.ended = RunEnd::Deadline;
        // D has the same samples as A, so its differences from A are exactly zero, unlike those of
        // K, which only round to zero.
        StepRun d = a;
        d.ended = RunEnd::PortLost;
        StepRun e = a;
        e.ended = RunEnd::WindowClosed;
        e.paramsWritten = false;
        // Empties the text directly and leaves the key's seen flag set, so the gain counts as
        // cleared and is shown as "FF1 –".
        e.params.values[size_t(SettingKey::FF1)].clear();
        StepRun g = runOf(100, 1, {0, 50, 0});
        StepRun h = runOf(140, 2, {0, 156, 139});
        StepRun t = a;
        t.params.set(SettingKey::P, QStringLiteral("2.50"));
        t.params.set(SettingKey::D, QStringLiteral("32"));
        t.tag = QStringLiteral("tune 3/12");
        // The order is overshoot of final, settling in cycles, overshoot past the command. The
        // differing 12 and 9 show which of them a column picked.
        t.prediction = RunPrediction{12.0, 12.0, 9.0};
        // Starts from the gains that ran, so P and deadband, changed next, are the sole
        // differences the tooltip may list.
        t.boxParams = t.params;
        t.boxParams->set(SettingKey::P, QStringLiteral("3"));
        t.boxParams->set(SettingKey::Deadband, QStringLiteral("4"));

        StepRun k = runOf(299, 2, {0, 329, 299, 299});
        k.params = params(GainsA);

        RunHistory history;
        // Numbers follow this order: A is 1, B 2, C 3, D 4, E 5, G 6, H 7, T 8 and K 9. Tooltips
        // name run 1, so a new run belongs at the end.
        for (const StepRun &run : {a, b, c, d, e, g, h, t, k})
            history.add(run);
        QMap<QString, RunRecord> byName;
        // Must list the names in the same order as the runs added above, since the two are matched
        // by position.
        const QStringList names = {"A", "B", "C", "D", "E", "G", "H", "T", "K"};
        for (int k = 0; k < names.size(); ++k)
            byName.insert(names[k], history.runs()[k]);
        return byName;
    }();
    return records;
}

bool sameNumber(double a, double b)
{
    // NaN does not equal itself, so two missing figures need their own case. Other values must
    // match to the last bit, because a saved session may not lose digits.
    return (std::isnan(a) && std::isnan(b)) || a == b;
}

// What differs between two records in everything a session file keeps.
QString differences(const RunRecord &got, const RunRecord &want)
{
    // Collects a short text for each mismatch, so an empty result means equal and a failing test
    // prints what went wrong.
    QStringList out;
    const StepRun &g = got.run, &w = want.run;
    if (got.number != want.number)
        out << QStringLiteral("number %1").arg(got.number);
    // QDateTime compares the moment and not the zone, so a local time and the same time in UTC
    // count as equal.
    if (g.startedAt != w.startedAt || g.startedAt.isValid() != w.startedAt.isValid())
        out << QStringLiteral("startedAt %1").arg(g.startedAt.toString(Qt::ISODateWithMs));
    if (g.step != w.step || g.prediv != w.prediv)
        out << QStringLiteral("step %1 prediv %2").arg(g.step).arg(g.prediv);
    for (int k = 0; k < ParamCount; ++k) {
        // A text is kept as seen; a key without text and not seen stays unseen.
        const bool seen = w.params.seen[size_t(k)] || !w.params.values[size_t(k)].isEmpty();
        if (g.params.values[size_t(k)] != w.params.values[size_t(k)] ||
            g.params.seen[size_t(k)] != seen)
            out << QStringLiteral("parameter %1 '%2'")
                       .arg(paramName(SettingKey(k)), g.params.values[size_t(k)]);
    }
    if (g.paramsWritten != w.paramsWritten)
        out << QStringLiteral("written");
    // The first comparison settles that both or neither have a prediction; only then may the
    // second part read through both.
    if (bool(g.prediction) != bool(w.prediction) ||
        (g.prediction && (!sameNumber(g.prediction->overshootPct, w.prediction->overshootPct) ||
                          !sameNumber(g.prediction->settlingCycles, w.prediction->settlingCycles) ||
                          !sameNumber(g.prediction->overshootVsCommandPct,
                                      w.prediction->overshootVsCommandPct))))
        out << QStringLiteral("prediction");
    if (g.repeatGroup != w.repeatGroup || g.repeatIndex != w.repeatIndex ||
        g.repeatCount != w.repeatCount)
        out << QStringLiteral("repeat %1 %2/%3").arg(g.repeatGroup).arg(g.repeatIndex).arg(g.repeatCount);
    if (g.ended != w.ended)
        out << runEndName(g.ended);
    if (g.error != w.error)
        out << QStringLiteral("error samples");
    // The sizes are compared first because std::equal with three iterators reads as many elements
    // from the second list as the first one has.
    if (g.output.size() != w.output.size() ||
        !std::equal(g.output.begin(), g.output.end(), w.output.begin(), sameNumber))
        out << QStringLiteral("output samples");
    // Two figures stand for the rest here. A loaded run whose samples or settings came back wrong
    // would usually differ in them too.
    if (got.metrics.valid != want.metrics.valid ||
        !sameNumber(got.metrics.itaeDeadband, want.metrics.itaeDeadband) ||
        !sameNumber(got.metrics.byLastSample.settlingTime, want.metrics.byLastSample.settlingTime))
        out << QStringLiteral("metrics");
    return out.join(QStringLiteral(", "));
}

// Runs 1, 3 and 4 (2 removed) with what a file must keep exactly.
RunHistory sampleHistory()
{
    RunHistory history;
    StepRun first = namedRecords()["A"].run;
    // A local time with 7 ms. One hour ahead of UTC, it must appear in the file as 22:59:58.007Z.
    first.startedAt = QDateTime(QDate(2026, 7, 1), QTime(23, 59, 58, 7), Qt::LocalTime);
    // The trailing zeros matter: the file has to keep the text itself and not the number 16. The
    // "n/a" below could not be kept as a number at all.
    first.params.set(SettingKey::D, QStringLiteral("16.00000"));
    first.params.set(SettingKey::Ticks, QStringLiteral("n/a"));
    // Seven outputs against ten errors, since the lists may differ in length. The values need full
    // double precision, and JSON has no number for the NaN.
    first.output = {0.1, -1e-300, 123.45678901234568, NaN, 255, -3.5, 1e300};
    first.prediction = RunPrediction{4.25, NaN, 3.5}; // a model that never settles
    history.add(first);
    // Here just to be removed at the end, which leaves a gap in the numbers that the file has to
    // preserve.
    history.add(runOf(5, 1, {0, 1, 2}));
    // A run with no samples at all and no start time must be kept as well.
    StepRun empty;
    empty.step = 3;
    empty.ended = RunEnd::WindowClosed;
    empty.params.set(SettingKey::P, QStringLiteral("2"));
    // Boxes the operator typed into carry text without having been listed.
    empty.params.values[size_t(SettingKey::I)] = QStringLiteral("0.5");
    // The first of a repeated test stopped after it.
    empty.repeatGroup = 2;
    empty.repeatIndex = 1;
    empty.repeatCount = 5;
    history.add(empty);
    // The ends of the 32-bit range, a negative step, and more outputs than errors: the reverse of
    // the first run.
    StepRun extreme = runOf(-7, 200, {});
    extreme.error = {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), 0};
    extreme.output = {1, 2, 3, 4, 5};
    extreme.paramsWritten = false;
    extreme.ended = RunEnd::PortLost;
    extreme.startedAt = QDateTime(QDate(2025, 12, 31), QTime(0, 0), Qt::UTC);
    // Leaves the third figure at its default, which has to come back unchanged too.
    extreme.prediction = RunPrediction{0, 137.5};
    history.add(extreme);
    // The history now holds 1, 3 and 4, and the next run added must become 5 even after loading.
    history.remove(2);
    return history;
}

// The history as a format 1 document (one object, the runs in a list).
QJsonObject formatOne(const RunHistory &history)
{
    // The current format puts the top object on the first line and one run on each line after it,
    // so splitting at line ends separates them.
    const QList<QByteArray> lines = sessionToJson(history).split('\n');
    QJsonObject top = QJsonDocument::fromJson(lines.first()).object();
    top["format"] = 1;
    QJsonArray runs;
    // Starts after the top line. The empty piece behind a final line end is skipped, as it would
    // otherwise become an empty run.
    for (qsizetype k = 1; k < lines.size(); ++k)
        if (!lines[k].isEmpty())
            runs.append(QJsonDocument::fromJson(lines[k]).object());
    top["runs"] = runs;
    return top;
}

// Runs A and B as numbers 1 and 2, without baseline, servo rate or output samples. Tests that need
// one of these put it in themselves.
QJsonObject sampleJson()
{
    RunHistory history;
    history.add(namedRecords()["A"].run);
    history.add(namedRecords()["B"].run);
    return formatOne(history);
}

// The sample file with one change to its second run.
QByteArray withRun2(const std::function<void(QJsonObject &)> &change)
{
    // toArray() and toObject() return copies, so the changed run has to be written back into the
    // list and the list into the top object. Without both steps the change would be lost.
    QJsonObject top = sampleJson();
    QJsonArray runs = top["runs"].toArray();
    QJsonObject run = runs[1].toObject();
    change(run);
    runs[1] = run;
    top["runs"] = runs;
    return QJsonDocument(top).toJson();
}

// Like withRun2(), but for the fields beside the list of runs. The result is in format 1, with the
// runs inside the one object.
QByteArray withTop(const std::function<void(QJsonObject &)> &change)
{
    QJsonObject top = sampleJson();
    change(top);
    return QJsonDocument(top).toJson();
}

QByteArray withSample(const char *array, int k, const QJsonValue &value)
{
    return withRun2([=](QJsonObject &run) {
        // The index must exist already. Run B has ten error samples, so 0 to 9 are valid, and an
        // output array would be empty here.
        QJsonArray samples = run[QLatin1String(array)].toArray();
        samples[k] = value;
        run[QLatin1String(array)] = samples;
    });
}

// Why a load was refused; empty when it was not.
QString refusal(const std::variant<RunHistory, QString> &result)
{
    // get_if gives null when the variant holds a history, so an accepted file yields an empty
    // text.
    const QString *message = std::get_if<QString>(&result);
    return message ? *message : QString();
}

QList<int> numbers(const RunHistory &history)
{
    QList<int> out;
    for (const RunRecord &r : history.runs())
        out << r.number;
    return out;
}

QByteArray fileBytes(const QString &path)
{
    // A file that cannot be opened reads as empty, so callers that care whether it exists have to
    // check that separately.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // True only when every byte was taken. Writing nothing counts as success and still creates the
    // file, which the row for a too large file needs.
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

class TestRuns : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs initTestCase() once before the tests and cleanup() after each test and data
    // row. A slot ending in _data supplies the rows for the test of the same name.
    void initTestCase();
    void cleanup();
    void numbering_data();
    void numbering();
    void limit_data();
    void limit();
    void servoRate_data();
    void servoRate();
    void columnTitle_data();
    void columnTitle();
    void cell_data();
    void cell();
    void gains_data();
    void gains();
    void gainReadsAsTheBox_data();
    void gainReadsAsTheBox();
    void gainsElided_data();
    void gainsElided();
    void cellToolTip_data();
    void cellToolTip();
    void deltaVerdict_data();
    void deltaVerdict();
    void readableNumber_data();
    void readableNumber();
    void spread_data();
    void spread();
    void noiseRule_data();
    void noiseRule();
    void repeatRows();
    void limitCycleColumn();
    void comparedWithinNoise_data();
    void comparedWithinNoise();
    void columnKeys();
    void changedGains_data();
    void changedGains();
    void roundTrip_data();
    void roundTrip();
    void refused_data();
    void refused();
    void saveIsAtomic();
    void failedSave_data();
    void failedSave();
    void failedLoad_data();
    void failedLoad();
    void append_data();
    void append();
    void csv_data();
    void csv();
};

void TestRuns::initTestCase()
{
    // Start times show in local time: one fixed zone, UTC+1 without summer time.
    qputenv("TZ", "CET-1");
    // Makes the C library read the changed TZ. In this notation the sign is reversed: "CET-1" lies
    // one hour east of Greenwich.
    tzset();
}

void TestRuns::cleanup()
{
    // csv() switches to a German default for one row, and the tests after it must not inherit
    // that.
    QLocale::setDefault(QLocale::c());
}

void TestRuns::numbering_data()
{
    // A row is a small script of commands carried out by numbering(): "add", "remove n", "absent
    // n" for a removal that must fail, "baseline n", "record n" for a record with a given number,
    // and "clear".
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<int>("baseline"); // 0 for none

    QTest::newRow("count up") << QStringList{"add", "add", "add"} << QList<int>{1, 2, 3} << 0;
    // The highest number is removed before the next add, so counting on from the last held run
    // would wrongly give 3 again.
    QTest::newRow("removed number not reused")
        << QStringList{"add", "add", "add", "remove 3", "add"} << QList<int>{1, 2, 4} << 0;
    // After clear the history is empty, yet the next run is 3: the counter is kept apart from the
    // list.
    QTest::newRow("cleared numbers not reused")
        << QStringList{"add", "add", "clear", "add"} << QList<int>{3} << 0;
    QTest::newRow("removing the baseline clears it")
        << QStringList{"add", "add", "baseline 2", "remove 2"} << QList<int>{1} << 0;
    QTest::newRow("removing another run keeps it")
        << QStringList{"add", "add", "add", "baseline 1", "remove 2"} << QList<int>{1, 3} << 1;
    QTest::newRow("clearing clears the baseline")
        << QStringList{"add", "baseline 1", "clear"} << QList<int>{} << 0;
    // Naming a run that is not held drops the earlier baseline 1 and does not leave it in place.
    QTest::newRow("baseline must be a held run")
        << QStringList{"add", "baseline 1", "baseline 7"} << QList<int>{1} << 0;
    QTest::newRow("removing an unknown run")
        << QStringList{"add", "absent 5", "absent 0"} << QList<int>{1} << 0;
    // A record with a higher number pushes the counter on, so the add gives 5. Record 2 is
    // accepted late and stays last, as the list is not sorted.
    QTest::newRow("records keep their numbers")
        << QStringList{"record 4", "add", "record 2"} << QList<int>{4, 5, 2} << 0;
    // Numbers in use, 0 and negative ones are ignored, and none of them disturbs the counter: the
    // next add is 2.
    QTest::newRow("records with used or no number")
        << QStringList{"add", "record 1", "record 0", "record -3", "add"} << QList<int>{1, 2} << 0;
}

void TestRuns::numbering()
{
    QFETCH(QStringList, steps);
    QFETCH(QList<int>, numbers);
    QFETCH(int, baseline);
    RunHistory history;
    const StepRun run = namedRecords()["B"].run;
    for (const QString &step : steps) {
        const QStringList words = step.split(QLatin1Char(' '));
        // value(1) gives an empty text for commands without a number, which reads as 0 and is not
        // used by them.
        const int n = words.value(1).toInt();
        if (words[0] == QLatin1String("add")) {
            // Compares with the last run held, so this catches a number that repeats or goes back
            // within a row.
            const int last = history.runs().isEmpty() ? 0 : history.runs().last().number;
            const int number = history.add(run);
            QCOMPARE(history.runs().last().number, number);
            QVERIFY(number > last);
        } else if (words[0] == QLatin1String("remove")) {
            QVERIFY(history.remove(n));
        } else if (words[0] == QLatin1String("absent")) {
            QVERIFY(!history.remove(n));
        } else if (words[0] == QLatin1String("baseline")) {
            history.setBaseline(n);
        } else if (words[0] == QLatin1String("clear")) {
            history.clear();
        } else if (words[0] == QLatin1String("record")) {
            RunRecord record;
            record.number = n;
            history.addRecord(record);
        } else {
            // A misspelt command fails the row at once; skipped in silence, it could let the row
            // pass without testing anything.
            QFAIL(qPrintable(step));
        }
    }
    // The leading :: reaches the helper function, since the fetched column `numbers` hides its
    // name here.
    QCOMPARE(::numbers(history), numbers);
    QCOMPARE(history.size(), numbers.size());
    QCOMPARE(history.baseline().value_or(0), baseline);
    for (int number : numbers)
        QCOMPARE(history.find(number)->number, number);
    // An unknown number gives null, so code that looks up a run has to check before using it.
    QCOMPARE(history.find(99), nullptr);
}

void TestRuns::limit_data()
{
    QTest::addColumn<int>("start"); // number of a first record, 0 for none
    QTest::addColumn<int>("added");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("lastNumber");
    // Nothing is ever dropped to make room; only the numbers can run out.
    QTest::newRow("far past five hundred") << 0 << 700 << 700 << 700;
    // The largest int is taken, so both adds are refused and the size stays at 1. Wrapping round
    // would bring negative numbers.
    QTest::newRow("last number in use") << std::numeric_limits<int>::max() << 2 << 1
                                        << std::numeric_limits<int>::max();
    // The first add still gets the largest int and the other two are refused, which leaves two
    // runs.
    QTest::newRow("one number left") << std::numeric_limits<int>::max() - 1 << 3 << 2
                                     << std::numeric_limits<int>::max();
}

void TestRuns::limit()
{
    QFETCH(int, start);
    QFETCH(int, added);
    QFETCH(int, size);
    QFETCH(int, lastNumber);
    RunHistory history;
    const StepRun run = runOf(10, 1, {0, 5, 10});
    if (start > 0) {
        RunRecord first;
        first.number = start;
        first.run = run;
        history.addRecord(first);
    }
    int zeros = 0;
    for (int k = 0; k < added; ++k) {
        // add() returns 0 when no number is left, and 0 is not a valid run number, so the zeros
        // count the refusals.
        zeros += history.add(run) == 0;
        // Set on the first pass, so that the many adds after it have a chance to push the baseline
        // out.
        if (k == 0)
            history.setBaseline(history.runs().first().number);
    }
    QCOMPARE(history.size(), size);
    // Runs offered minus runs held. For the last row that is 1 + 3 - 2 = 2 refusals, and for the
    // first 700 - 700 = 0.
    QCOMPARE(zeros, (start > 0 ? 1 : 0) + added - size);
    QCOMPARE(history.runs().last().number, lastNumber);
    QVERIFY(history.baseline().has_value());
}

void TestRuns::servoRate_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<double>("kept");
    QTest::newRow("known") << 1000.0 << 1000.0;
    QTest::newRow("fraction") << 0.5 << 0.5;
    QTest::newRow("zero") << 0.0 << 0.0;
    // A rate that cannot be used is stored as 0, which the columns take as unknown and answer with
    // cycles.
    QTest::newRow("negative") << -5.0 << 0.0;
    QTest::newRow("NaN") << NaN << 0.0;
    QTest::newRow("infinite") << Inf << 0.0;
}

void TestRuns::servoRate()
{
    QFETCH(double, hz);
    QFETCH(double, kept);
    RunHistory history;
    // A valid rate goes in first, so the rows show that a bad one replaces it with 0. Were it
    // merely ignored, 123 would remain.
    history.setServoRateHz(123);
    history.setServoRateHz(hz);
    QCOMPARE(history.servoRateHz(), kept);
}

void TestRuns::columnTitle_data()
{
    // Columns and verdicts travel through the data tables as ints, so that the enums need no
    // metatype of their own.
    QTest::addColumn<int>("column");
    QTest::addColumn<double>("hz");
    QTest::addColumn<QString>("title");
    QTest::newRow("rise in cycles") << int(RunColumn::Rise) << 0.0 << "Rise (cycles)";
    QTest::newRow("rise in ms") << int(RunColumn::Rise) << 1000.0 << "Rise (ms)";
    QTest::newRow("settling, unknown rate")
        << int(RunColumn::Settling) << NaN << "Settling (cycles)";
    QTest::newRow("settling difference")
        << int(RunColumn::DeltaSettling) << 50.0 << "\u0394 Settling (ms)";
    QTest::newRow("steady-state error") << int(RunColumn::SteadyStateError) << 0.0
                                        << "SS error (counts)";
    QTest::newRow("ITAE in cycles") << int(RunColumn::ItaeDeadband) << 0.0
                                    << "ITAE (counts\u00b7cycles\u00b2)";
    // With a known rate, times are shown in ms, but ITAE uses seconds squared. Mixing the two up
    // would put its figures out by a factor of a million.
    QTest::newRow("ITAE difference in seconds") << int(RunColumn::DeltaItae) << 1000.0
                                                << "\u0394 ITAE (counts\u00b7s\u00b2)";
    QTest::newRow("gains") << int(RunColumn::Gains) << 0.0 << "Gains";
    QTest::newRow("overshoot past the command") << int(RunColumn::Overshoot) << 0.0
                                                << "Overshoot %";
    QTest::newRow("overshoot of final") << int(RunColumn::OvershootOfFinal) << 0.0
                                        << "Overshoot of final %";
    QTest::newRow("overshoot difference") << int(RunColumn::DeltaOvershoot) << 0.0
                                          << "\u0394 Overshoot %";
}

void TestRuns::columnTitle()
{
    QFETCH(int, column);
    QFETCH(double, hz);
    QFETCH(QString, title);
    QCOMPARE(runColumnTitle(RunColumn(column), hz), title);
}

void TestRuns::cell_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<int>("column");
    QTest::addColumn<double>("hz");
    QTest::addColumn<QString>("baseline"); // empty for none
    QTest::addColumn<QString>("text");

    // Keeps a row to one line and takes the column as the enum, so the casts stay in one place.
    const auto row = [](const char *name, const char *run, RunColumn column, double hz,
                        const char *baseline, const QString &text) {
        QTest::newRow(name) << run << int(column) << hz << baseline << text;
    };
    row("number", "B", RunColumn::Number, 0, "", "2");
    row("time is local", "A", RunColumn::Time, 0, "", "13:05:09");
    row("no start time", "B", RunColumn::Time, 0, "", Dash);
    row("step", "A", RunColumn::Step, 0, "", "100");
    row("prediv", "A", RunColumn::Prediv, 0, "", "2");

    // The peak is 110 and the command 100, hence 10.0. The next row divides by the final value:
    // (110 - 98) / 98 = 12.24, shown as 12.2.
    row("overshoot past the command", "A", RunColumn::Overshoot, 0, "", "10.0");
    row("overshoot of final", "A", RunColumn::OvershootOfFinal, 0, "", "12.2");
    row("rise in cycles", "A", RunColumn::Rise, 0, "", "4");
    // Cycles become ms as 1000 * cycles / rate: 4 cycles at 500 Hz are 8.0 ms. At 3 Hz they are
    // 1333.3, which tests the rounding.
    row("rise in ms", "A", RunColumn::Rise, 500, "", "8.0");
    row("rise in ms, thirds", "A", RunColumn::Rise, 3, "", "1333.3");
    row("settling in cycles", "A", RunColumn::Settling, 0, "", "10");
    row("settling in ms", "A", RunColumn::Settling, 500, "", "20.0");
    row("SSE", "A", RunColumn::SteadyStateError, 0, "", "2.0");
    row("SSE zero", "B", RunColumn::SteadyStateError, 0, "", "0.0");
    row("ITAE in cycles", "A", RunColumn::ItaeDeadband, 0, "", "800");
    // ITAE is divided by the rate squared: 800 / 250000 = 0.0032, and for B 504 / 250000 =
    // 0.002016. One decimal would show both as 0.0.
    row("ITAE in seconds", "A", RunColumn::ItaeDeadband, 500, "", "0.0032");
    row("ITAE in seconds, B", "B", RunColumn::ItaeDeadband, 500, "", "0.002016");

    // C has too few samples for metrics, so its cells show a dash, with or without a rate.
    row("no metrics: overshoot", "C", RunColumn::Overshoot, 0, "", Dash);
    row("no metrics: rise", "C", RunColumn::Rise, 500, "", Dash);
    row("no metrics: SSE", "C", RunColumn::SteadyStateError, 0, "", Dash);
    row("no metrics: ITAE", "C", RunColumn::ItaeDeadband, 500, "", Dash);
    // G peaks at 50 and so does not pass the command of 100, which gives a true 0.0. Its overshoot
    // of final would divide by 0 and is a dash.
    row("final value 0: nothing past the command", "G", RunColumn::Overshoot, 0, "", "0.0");
    row("final value 0: overshoot of final", "G", RunColumn::OvershootOfFinal, 0, "", Dash);
    row("final value 0: settling", "G", RunColumn::Settling, 500, "", Dash);
    row("final value 0: SSE", "G", RunColumn::SteadyStateError, 0, "", "100.0");
    row("final value 0: ITAE", "G", RunColumn::ItaeDeadband, 0, "", "250");

    row("mark: clean", "A", RunColumn::Mark, 0, "", "");
    // Fixes the order of the marks as well as their wording: first not written, then fault, then
    // how the run ended.
    row("mark: all at once", "C", RunColumn::Mark, 0, "", "not written, fault, deadline");
    row("mark: port lost", "D", RunColumn::Mark, 0, "", "port lost");
    row("mark: window closed", "E", RunColumn::Mark, 0, "", "not written, window closed");
    row("mark: tag and prediction", "T", RunColumn::Mark, 0, "",
        "tune 3/12, predicted, boxes differ");
    row("mark: the baseline says so", "A", RunColumn::Mark, 0, "A", "baseline");
    row("mark: another run than the baseline", "D", RunColumn::Mark, 0, "A", "port lost");

    // Without a baseline, or for the baseline itself, a difference cell is empty. The dash is kept
    // for runs that have a baseline but no figures to compare.
    row("delta without baseline", "A", RunColumn::DeltaOvershoot, 0, "", "");
    row("delta of the baseline", "A", RunColumn::DeltaSettling, 0, "A", "");
    row("delta overshoot", "A", RunColumn::DeltaOvershoot, 0, "B", "+6.0");
    row("delta overshoot, negative", "B", RunColumn::DeltaOvershoot, 0, "A", "-6.0");
    // A settles at 10 cycles and H at 4, so +6. The reverse at 500 Hz is -6 cycles, or -12.0 ms.
    row("delta settling in cycles", "A", RunColumn::DeltaSettling, 0, "H", "+6");
    row("delta settling in ms", "H", RunColumn::DeltaSettling, 500, "A", "-12.0");
    // 800 - 504 = 296. In seconds, seen from B, it is -296 / 250000 = -0.001184.
    row("delta ITAE", "A", RunColumn::DeltaItae, 0, "B", "+296");
    row("delta ITAE in seconds", "B", RunColumn::DeltaItae, 500, "A", "-0.001184");
    row("delta zero", "D", RunColumn::DeltaOvershoot, 0, "A", "0.0");
    // K is 0.03 above A, which one decimal shows as 0.0. The sign has to go as well, as "+0.0"
    // would claim a difference the figure does not show.
    row("delta rounding to zero", "K", RunColumn::DeltaOvershoot, 0, "A", "0.0");
    row("delta zero settling", "D", RunColumn::DeltaSettling, 500, "A", "0.0");
    row("delta without metrics", "C", RunColumn::DeltaSettling, 0, "B", Dash);
    row("delta against no metrics", "A", RunColumn::DeltaItae, 0, "C", Dash);
    // At 0.001 Hz the squared rate is a millionth, so 296 grows to 296 million and takes a prefix.
    row("delta ITAE, large", "A", RunColumn::DeltaItae, 0.001, "B", "+296M");

    // With a baseline the metric cells carry the difference, a true minus for a negative one.
    row("overshoot, more than baseline", "A", RunColumn::Overshoot, 0, "B", "10.0 (+6.0)");
    // The bracket uses U+2212 as its minus, while the separate difference columns keep the plain
    // hyphen of "-6.0".
    row("overshoot, less than baseline", "B", RunColumn::Overshoot, 0, "A", "4.0 (\u22126.0)");
    row("overshoot, same as baseline", "D", RunColumn::Overshoot, 0, "A", "10.0 (0.0)");
    row("overshoot, rounds to same", "K", RunColumn::Overshoot, 0, "A", "10.0 (0.0)");
    row("overshoot of the baseline", "A", RunColumn::Overshoot, 0, "A", "10.0");
    row("overshoot of final has no difference", "A", RunColumn::OvershootOfFinal, 0, "B",
        "12.2");
    // Bracket and figure share the unit and the decimals: whole cycles without a rate, one decimal
    // in ms with one.
    row("settling in cycles, later", "A", RunColumn::Settling, 0, "H", "10 (+6)");
    row("settling in ms, sooner", "H", RunColumn::Settling, 500, "A", "8.0 (\u221212.0)");
    row("ITAE in seconds, less", "B", RunColumn::ItaeDeadband, 500, "A",
        "0.002016 (\u22120.001184)");
    row("ITAE with prefix", "A", RunColumn::ItaeDeadband, 0.001, "B", "800M (+296M)");
    row("no metrics: no difference", "C", RunColumn::Settling, 0, "B", Dash);
    // When the baseline has no metrics the cell shows its own figure alone, with no bracket, while
    // the separate difference column shows a dash.
    row("baseline without metrics", "A", RunColumn::ItaeDeadband, 0, "C", "800");
    row("rise has no difference", "A", RunColumn::Rise, 0, "B", "4");

    // A run with suggested gains shows the prediction on a second line.
    row("overshoot predicted, past the command", "T", RunColumn::Overshoot, 0, "",
        "10.0\npred. 9.0");
    row("overshoot of final predicted", "T", RunColumn::OvershootOfFinal, 0, "",
        "12.2\npred. 12.0");
    // The prediction is held in cycles and converted like the measured value: 12 cycles are 24.0
    // ms at 500 Hz.
    row("settling predicted", "T", RunColumn::Settling, 0, "", "10\npred. 12");
    row("settling predicted, ms", "T", RunColumn::Settling, 500, "", "20.0\npred. 24.0");
    // The difference belongs to the measured line; the predicted one carries none.
    row("predicted with a baseline", "T", RunColumn::Overshoot, 0, "B",
        "10.0 (+6.0)\npred. 9.0");
    row("ITAE has no prediction", "T", RunColumn::ItaeDeadband, 0, "", "800");
}

void TestRuns::cell()
{
    QFETCH(QString, run);
    QFETCH(int, column);
    QFETCH(double, hz);
    QFETCH(QString, baseline);
    QFETCH(QString, text);
    const auto &records = namedRecords();
    // Guards the lookup below: a misspelt name would otherwise dereference the end iterator.
    QVERIFY(records.contains(run));
    // Takes the address of the record stored in the static map. operator[] on a const QMap returns
    // a copy, and a pointer to that would dangle.
    const RunRecord *base = baseline.isEmpty() ? nullptr : &*records.constFind(baseline);
    QCOMPARE(runCell(*records.constFind(run), RunColumn(column), hz, base), text);
}

void TestRuns::gainsElided_data()
{
    // Widths in characters: advance counts them.
    QTest::addColumn<QStringList>("items");
    QTest::addColumn<int>("width");
    QTest::addColumn<QString>("text");
    const QStringList three = {"P 1.5", "D 24", "FF1 0.25"};
    const QStringList five = {"P 1234.56", "I 0.0125", "D 240", "FF0 1.5", "FF1 0.25"};
    QTest::newRow("short, fits") << QStringList{"P 1.5"} << 10 << "P 1.5";
    // 5 + 4 + 8 characters and two separators of 2 make 21, so this width just fits and 20 does
    // not.
    QTest::newRow("long, fits exactly") << three << 21 << "P 1.5, D 24, FF1 0.25";
    QTest::newRow("long, one short") << three << 20 << "P 1.5, D 24, \u2026";
    // "P 1.5, …" takes 8 characters. With the second item it would take 14, more than the 12 there
    // are.
    QTest::newRow("long, room for one") << three << 12 << "P 1.5, \u2026";
    // Even one item with its ellipsis needs 8, so the ellipsis stands alone and no item is cut in
    // the middle.
    QTest::newRow("long, room for none") << three << 6 << "\u2026";
    // 9 + 8 + 5 characters, three separators and the ellipsis make exactly 29. One less drops a
    // whole item and leaves 22 in use.
    QTest::newRow("many, room for three") << five << 29 << "P 1234.56, I 0.0125, D 240, \u2026";
    QTest::newRow("many, room for two") << five << 28 << "P 1234.56, I 0.0125, \u2026";
    QTest::newRow("none") << QStringList() << 5 << "";
}

void TestRuns::gainsElided()
{
    QFETCH(QStringList, items);
    QFETCH(int, width);
    QFETCH(QString, text);
    // Stands in for the font metrics and counts characters, so the expected texts do not depend on
    // an installed font.
    const auto advance = [](const QString &t) { return int(t.size()); };
    const QString elided = elideItems(items, width, advance);
    QCOMPARE(elided, text);
    // Every piece shown is a whole item, or the ellipsis.
    for (const QString &piece : elided.split(QStringLiteral(", "), Qt::SkipEmptyParts))
        QVERIFY2(items.contains(piece) || piece == QStringLiteral("\u2026"), qPrintable(piece));
}

void TestRuns::gains_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<QString>("previous"); // empty for the first run
    QTest::addColumn<QString>("text");
    QTest::newRow("first run: the gains set") << "A" << "" << "P 1.5, D 16, FF1 0.25";
    QTest::newRow("one changed") << "B" << "A" << "P 1.2";
    // The run holds the text "2.50"; the cell shows the number in its shortest form.
    QTest::newRow("two changed, shortest form") << "T" << "A" << "P 2.5, D 32";
    QTest::newRow("none changed") << "D" << "A" << "\u2014";
    // A gain that lost its text counts as changed, so it is listed with a dash and does not vanish
    // from the cell.
    QTest::newRow("a gain cleared") << "E" << "A" << "FF1 " + Dash;
}

void TestRuns::gains()
{
    QFETCH(QString, run);
    QFETCH(QString, previous);
    QFETCH(QString, text);
    const auto &records = namedRecords();
    const RunRecord *before = previous.isEmpty() ? nullptr : &*records.constFind(previous);
    // The earlier run is passed apart from the baseline: gains are compared with the run before,
    // metrics with the baseline, which is null here.
    QCOMPARE(runCell(records[run], RunColumn::Gains, 0, nullptr, before), text);
}

void TestRuns::gainReadsAsTheBox_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("shown");
    QTest::newRow("controller's zeros dropped") << "1.00000" << "1";
    QTest::newRow("five decimals kept") << "1.86664" << "1.86664";
    QTest::newRow("large with decimals") << "1234.5678" << "1234.5678";
    // A sixth decimal is rounded and not cut off: 0.123456 becomes 0.12346.
    QTest::newRow("beyond the controller's decimals") << "0.123456" << "0.12346";
    // Rounding leaves a negative zero, which must be shown as a plain 0.
    QTest::newRow("rounds to zero, no sign") << "-0.000001" << "0";
    // Text that is no number is passed through, so that the reader sees what the box really held.
    QTest::newRow("no number: as it stands") << "abc" << "abc";
    QTest::newRow("empty") << "" << Dash;
}

void TestRuns::gainReadsAsTheBox()
{
    QFETCH(QString, text);
    QFETCH(QString, shown);
    QCOMPARE(velmor::gainText(text), shown);
    // The runs panel, the legends and the auto-tune table all read a gain through it.
    velmor::StepRun run;
    run.params.set(velmor::SettingKey::D, text);
    velmor::StepRun zero;
    zero.params.set(velmor::SettingKey::D, QStringLiteral("7"));
    // The 7 differs from the texts in the rows above, so D is reported as changed in each row and
    // its formatting can be checked. The other gains are unset on both sides and stay out.
    QCOMPARE(velmor::changedGains(run, zero, QStringLiteral("run 1")),
             QStringLiteral("D %1 (run 1: 7)").arg(shown));
}

void TestRuns::cellToolTip_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<int>("column");
    QTest::addColumn<double>("hz");
    QTest::addColumn<QString>("previous");
    QTest::addColumn<QString>("tip");
    QTest::newRow("overshoot predicted") << "T" << int(RunColumn::Overshoot) << 0.0 << ""
                                         << "predicted 9.0 %, measured 10.0 %";
    QTest::newRow("overshoot of final predicted")
        << "T" << int(RunColumn::OvershootOfFinal) << 0.0 << ""
        << "predicted 12.0 %, measured 12.2 %";
    QTest::newRow("settling predicted") << "T" << int(RunColumn::Settling) << 0.0 << ""
                                        << "predicted 12 cycles, measured 10 cycles";
    QTest::newRow("settling predicted, ms") << "T" << int(RunColumn::Settling) << 500.0 << ""
                                            << "predicted 24.0 ms, measured 20.0 ms";
    // An empty tip means that none is shown. A measured value without a prediction adds nothing to
    // what the cell already says.
    QTest::newRow("no prediction") << "A" << int(RunColumn::Overshoot) << 0.0 << "" << "";
    // The tip opens with the marks of the cell, then sets prediction against measurement, and then
    // names the boxes that differed. Equal boxes such as D are left out.
    QTest::newRow("boxes differed")
        << "T" << int(RunColumn::Mark) << 0.0 << ""
        << "tune 3/12, predicted, boxes differ\n"
           "Predicted for the suggested gains: overshoot 9.0 % (measured 10.0 %), settling "
           "12 cycles (measured 10 cycles)\n"
           "The boxes differed from what ran:\n"
           "P: 3 in the box, 2.5 ran\n"
           "Deadband: 4 in the box, 3 ran";
    QTest::newRow("clean run") << "A" << int(RunColumn::Mark) << 0.0 << "" << "";
    QTest::newRow("marks in full") << "C" << int(RunColumn::Mark) << 0.0 << ""
                                   << "not written, fault, deadline";
    // Only P carries a bracket, being the one value that differs from run 1. The three parameters
    // without text are listed with a dash, so the list keeps its length.
    QTest::newRow("all eleven parameters, changes marked")
        << "B" << int(RunColumn::Gains) << 0.0 << "A"
        << "P: 1.2  (run 1: 1.5)\nI: 0\nD: 16\nFF0: 0\nFF1: 0.25\nDeadband: 3\n"
           "Max output: 255\nMax encoder fault: 1000\nPC cmd multiplier: " + Dash +
               "\nTicks per servo: " + Dash + "\nEncoder mode: " + Dash;
}

void TestRuns::cellToolTip()
{
    QFETCH(QString, run);
    QFETCH(int, column);
    QFETCH(double, hz);
    QFETCH(QString, previous);
    QFETCH(QString, tip);
    const auto &records = namedRecords();
    const RunRecord *before = previous.isEmpty() ? nullptr : &*records.constFind(previous);
    QCOMPARE(runCellToolTip(records[run], RunColumn(column), hz, before), tip);
}

void TestRuns::deltaVerdict_data()
{
    QTest::addColumn<QString>("run");
    QTest::addColumn<int>("column");
    QTest::addColumn<QString>("baseline");
    QTest::addColumn<int>("verdict");
    // The verdict has nothing to do with the unit, so the rows carry no rate and the test passes
    // 0.
    const auto row = [](const char *name, const char *run, RunColumn column,
                        const char *baseline, DeltaVerdict verdict) {
        QTest::newRow(name) << run << int(column) << baseline << int(verdict);
    };
    // In the three metrics compared a smaller figure is better, so a positive difference is a
    // worse one.
    row("more overshoot", "A", RunColumn::DeltaOvershoot, "B", DeltaVerdict::Worse);
    row("less overshoot", "B", RunColumn::DeltaOvershoot, "A", DeltaVerdict::Better);
    row("settles later", "A", RunColumn::DeltaSettling, "H", DeltaVerdict::Worse);
    row("settles sooner", "H", RunColumn::DeltaSettling, "A", DeltaVerdict::Better);
    row("less ITAE", "B", RunColumn::DeltaItae, "A", DeltaVerdict::Better);
    // The verdict follows the rounded figure: 0.03 is shown as 0.0, and a colour beside it would
    // contradict the text.
    row("rounds to zero", "K", RunColumn::DeltaOvershoot, "A", DeltaVerdict::Same);
    row("no metrics", "C", RunColumn::DeltaItae, "A", DeltaVerdict::Same);
    row("the baseline itself", "A", RunColumn::DeltaItae, "A", DeltaVerdict::Same);
    row("no baseline", "A", RunColumn::DeltaItae, "", DeltaVerdict::Same);
    row("overshoot cell, more", "A", RunColumn::Overshoot, "B", DeltaVerdict::Worse);
    row("settling cell, sooner", "H", RunColumn::Settling, "A", DeltaVerdict::Better);
    row("ITAE cell, less", "B", RunColumn::ItaeDeadband, "A", DeltaVerdict::Better);
    // Rise has no difference column of its own, so it gets no verdict even with a baseline.
    row("not a difference", "A", RunColumn::Rise, "B", DeltaVerdict::Same);
}

void TestRuns::deltaVerdict()
{
    QFETCH(QString, run);
    QFETCH(int, column);
    QFETCH(QString, baseline);
    QFETCH(int, verdict);
    const auto &records = namedRecords();
    const RunRecord *base = baseline.isEmpty() ? nullptr : &*records.constFind(baseline);
    QCOMPARE(int(runDeltaVerdict(records[run], RunColumn(column), 0, base)), verdict);
}

void TestRuns::spread_data()
{
    QTest::addColumn<QList<double>>("values");
    QTest::addColumn<double>("median");
    QTest::addColumn<double>("min");
    QTest::addColumn<double>("max");
    QTest::addColumn<int>("count");
    QTest::newRow("odd") << QList<double>{3, 1, 2} << 2.0 << 1.0 << 3.0 << 3;
    // With an even count the median is the mean of the middle two. Sorted, the values are 1, 2, 4,
    // 10, so it is (2 + 4) / 2 = 3.
    QTest::newRow("even") << QList<double>{4, 1, 2, 10} << 3.0 << 1.0 << 10.0 << 4;
    QTest::newRow("one") << QList<double>{7} << 7.0 << 7.0 << 7.0 << 1;
    // NaN and infinity are dropped before anything is worked out: 5 and 1 are left, with median 3
    // and a count of 2.
    QTest::newRow("missing values left out") << QList<double>{NaN, 5, Inf, 1} << 3.0 << 1.0
                                             << 5.0 << 2;
    // With nothing left the figures are NaN and the count is 0. The count is what tells this from
    // a real spread.
    QTest::newRow("none") << QList<double>{NaN} << NaN << NaN << NaN << 0;
}

void TestRuns::spread()
{
    QFETCH(QList<double>, values);
    QFETCH(double, median);
    QFETCH(double, min);
    QFETCH(double, max);
    QFETCH(int, count);
    const ValueSpread s = valueSpread(values);
    // sameNumber() is used because the last row expects NaN in all three figures.
    QVERIFY(sameNumber(s.median, median));
    QVERIFY(sameNumber(s.min, min));
    QVERIFY(sameNumber(s.max, max));
    QCOMPARE(s.count, count);
}

void TestRuns::noiseRule_data()
{
    // Lower is better; the first list is the row's side, the second the baseline's.
    QTest::addColumn<QList<double>>("runs");
    QTest::addColumn<QList<double>>("baseline");
    QTest::addColumn<int>("verdict");
    const auto row = [](const char *name, QList<double> a, QList<double> b, NoiseVerdict v) {
        QTest::newRow(name) << a << b << int(v);
    };
    // A single run has no range, so even 50 against 100 is not judged. Both sides need at least
    // two figures, as the next two rows show.
    row("one run each, far apart", {50}, {100}, NoiseVerdict::NeedsRepeat);
    row("a lone run against repeats", {50}, {90, 100, 110}, NoiseVerdict::NeedsRepeat);
    row("repeats against a lone baseline", {40, 50}, {100}, NoiseVerdict::NeedsRepeat);
    // The greatest value here, 89, lies below the baseline's least, 90. That gap, and not the
    // distance of the medians, decides the verdict.
    row("ranges apart, better", {80, 85, 89}, {90, 100, 110}, NoiseVerdict::Better);
    row("ranges apart, worse", {120, 130, 125}, {90, 100, 110}, NoiseVerdict::Worse);
    // A shared end value of 90 already counts as overlap.
    row("ranges touch", {80, 85, 90}, {90, 100, 110}, NoiseVerdict::WithinNoise);
    // The medians are 75 and 100, but the 95 reaches into the baseline's range, so the difference
    // could be chance.
    row("medians apart, ranges overlap", {70, 75, 95}, {90, 100, 110},
        NoiseVerdict::WithinNoise);
    row("identical repeats", {5, 5}, {5, 5}, NoiseVerdict::WithinNoise);
    // Two real figures are left on each side, just enough for a verdict: 85 lies below 90.
    row("missing figures left out", {NaN, 80, 85}, {90, NaN, 100}, NoiseVerdict::Better);
    // A side without any figure gives None and not NeedsRepeat, although it has fewer than two.
    row("no figure on one side", {NaN}, {90, 100}, NoiseVerdict::None);
    row("no baseline figures", {1, 2}, {}, NoiseVerdict::None);
}

void TestRuns::noiseRule()
{
    QFETCH(QList<double>, runs);
    QFETCH(QList<double>, baseline);
    QFETCH(int, verdict);
    QCOMPARE(int(compareWithinNoise(runs, baseline)), verdict);
}

// A repeated test as the window makes it: runs of one group, the direction alternating.
QList<StepRun> repeated(int group, int count, int asked, const QString &p, int overshoot)
{
    QList<StepRun> runs;
    for (int k = 1; k <= count; ++k) {
        // Odd runs go forward and even ones back. The sign is applied to the step and the
        // positions alike, so a run back is the mirror image with the same metrics.
        const int sign = k % 2 ? 1 : -1;
        // The peak lies overshoot + k counts beyond the command of 100, so the counts read as per
        // cent: 10 gives 11, 12 and 13 for three runs.
        StepRun run = runOf(100 * sign, 1, {0, sign * (100 + overshoot + k), sign * 100,
                                            sign * 100});
        run.params = params(GainsA);
        run.params.set(SettingKey::P, p);
        run.repeatGroup = group;
        run.repeatIndex = k;
        // `asked` is the number planned and `count` the number made, so a group that was stopped
        // early can be built as well.
        run.repeatCount = asked;
        runs << run;
    }
    return runs;
}

void TestRuns::repeatRows()
{
    RunHistory history;
    history.add(namedRecords()["A"].run);
    // These become runs 2 to 4 of group 1. Run 5, added below, is the single run made of the five
    // planned for group 2.
    for (const StepRun &run : repeated(1, 3, 3, QStringLiteral("2"), 10))
        history.add(run);
    // A group cut short to one run is a run of its own.
    history.add(repeated(2, 1, 5, QStringLiteral("3"), 0).first());
    // Group 2 counts as used although it holds one run, so a later repeat cannot be mixed up with
    // it.
    QCOMPARE(history.nextRepeatGroup(), 3);
    const QList<RunRow> rows = runRows(history);
    // Run 1, the group's own row, its three members, and run 5. The group row comes before its
    // members.
    QCOMPARE(rows.size(), 6);
    QVERIFY(!rows[0].isGroup() && rows[0].number == 1 && rows[0].group == 0);
    QVERIFY(rows[1].isGroup());
    QCOMPARE(rows[1].members, (QList<int>{2, 3, 4}));
    // Members follow at positions 2 to 4, which happen to match their run numbers, and each
    // carries its group's number.
    for (int k = 2; k <= 4; ++k)
        QVERIFY(!rows[k].isGroup() && rows[k].group == 1 && rows[k].number == k);
    QVERIFY(!rows[5].isGroup() && rows[5].group == 0 && rows[5].number == 5);

    const RunRow &group = rows[1];
    QCOMPARE(groupCell(history, group, RunColumn::Number, nullptr), QStringLiteral("2\u20134"));
    // Overshoot 11, 12, 13 % past the command: the median, its range in the tooltip.
    QCOMPARE(groupCell(history, group, RunColumn::Overshoot, nullptr), QStringLiteral("12.0"));
    QCOMPARE(groupCellToolTip(history, group, RunColumn::Overshoot, nullptr),
             QStringLiteral("median 12.0 of 3 runs, least 11.0, greatest 13.0"));
    // The steps in the group are +100, -100 and +100, so the cell joins them under one sign.
    QCOMPARE(groupCell(history, group, RunColumn::Step, nullptr), QStringLiteral("\u00b1100"));
    QCOMPARE(groupCell(history, group, RunColumn::Mark, nullptr), QStringLiteral("3 repeats"));
    // Run 3 is the second of the group, as run 1 came before it.
    QCOMPARE(runCell(*history.find(3), RunColumn::Mark, 0, nullptr), QStringLiteral("repeat 2/3"));
    // The baseline in a group: its row says so and carries no difference.
    history.setBaseline(3);
    QCOMPARE(groupCell(history, group, RunColumn::Mark, nullptr),
             QStringLiteral("baseline, 3 repeats"));
    QCOMPARE(groupCell(history, group, RunColumn::Overshoot, nullptr), QStringLiteral("12.0"));
    // The group holds the baseline, and comparing the baseline's repeats with themselves would
    // tell nothing.
    QCOMPARE(int(rowNoiseVerdict(history, group, RunColumn::Overshoot)), int(NoiseVerdict::None));
    // A run of other gains, run once, against the group: a repeat is needed to tell.
    QCOMPARE(int(rowNoiseVerdict(history, rows[5], RunColumn::Overshoot)),
             int(NoiseVerdict::NeedsRepeat));
    // The tip gives the baseline's side as 3 runs from 11.0 to 13.0: the other repeats count for
    // it and not just run 3.
    QVERIFY(rowNoiseToolTip(history, rows[5], RunColumn::Overshoot)
                .startsWith(QStringLiteral("not judged: these gains ran once (the baseline's: "
                                           "3 runs, 11.0\u201313.0)")));
    // Sessions keep the group.
    auto back = sessionFromJson(sessionToJson(history));
    QVERIFY(std::holds_alternative<RunHistory>(back));
    // The rows are built anew from the loaded runs, so six of them shows that the group number
    // survived the file.
    QCOMPARE(runRows(std::get<RunHistory>(back)).size(), 6);
    QCOMPARE(std::get<RunHistory>(back).find(4)->run.repeatIndex, 3);
}

void TestRuns::limitCycleColumn()
{
    // A run that settles and then hunts 2 counts either way, 4 samples a period.
    QList<int> positions = {0, 60, 100};
    // Adds 100 periods of 0, +2, 0, -2 around the target: long and regular enough to be recognised
    // as a limit cycle.
    for (int k = 0; k < 400; ++k)
        positions << 100 + QList<int>{0, 2, 0, -2}[k % 4];
    RunHistory history;
    StepRun hunting = runOf(100, 1, positions);
    hunting.params = params(GainsA);
    history.add(hunting);
    history.add(namedRecords()["A"].run);
    // Refers into the history, so it is taken after the last add, which might move the stored
    // runs.
    const RunRecord &hunt = history.runs()[0];
    QVERIFY(hunt.metrics.noise.limitCycle);
    // Tests both units: cycles when the rate is unknown and real time at 1000 Hz. The amplitude of
    // 2 counts is the same in both.
    for (double hz : {0.0, 1000.0}) {
        const QString text = runCell(hunt, RunColumn::LimitCycle, hz, nullptr);
        QCOMPARE(text, limitCycleText(hunt.metrics.noise, hz));
        QVERIFY2(text.startsWith(QStringLiteral("\u00b12")), qPrintable(text));
    }
    // Too short to tell: none.
    QCOMPARE(runCell(history.runs()[1], RunColumn::LimitCycle, 0, nullptr),
             QStringLiteral("\u2014"));
    // The descriptions have to quote the noise rule from noiseRuleText(), so that the explanation
    // shown and the rule cannot drift apart.
    QVERIFY(runColumnDescription(RunColumn::LimitCycle, 0).contains(noiseRuleText()));
    QVERIFY(runColumnDescription(RunColumn::ItaeDeadband, 0).contains(noiseRuleText()));
}

void TestRuns::comparedWithinNoise_data()
{
    // Overshoot past the command of each run with P 2 (the baseline's gains, run first) and
    // of each run with P 3; the verdict of the last P 3 run's overshoot cell.
    QTest::addColumn<QList<int>>("baseline");
    QTest::addColumn<QList<int>>("other");
    QTest::addColumn<int>("verdict");
    QTest::addColumn<QString>("tip");
    QTest::newRow("one run each") << QList<int>{10} << QList<int>{2} << int(NoiseVerdict::NeedsRepeat)
                                  << "not judged: these gains and the baseline's ran once each";
    // 2 to 4 against 10 to 12: the ranges lie apart and the smaller overshoot wins. The empty tip
    // means that the tooltip is not checked.
    QTest::newRow("repeats apart") << QList<int>{10, 12, 11} << QList<int>{2, 4, 3}
                                   << int(NoiseVerdict::Better) << "";
    QTest::newRow("repeats apart, worse") << QList<int>{2, 4} << QList<int>{10, 12}
                                          << int(NoiseVerdict::Worse) << "";
    QTest::newRow("repeats overlap") << QList<int>{10, 4, 11} << QList<int>{2, 5, 3}
                                     << int(NoiseVerdict::WithinNoise)
                                     << "within noise: the repeats of these gains (3 runs, "
                                        "2.0\u20135.0) and of the baseline's (3 runs, "
                                        "4.0\u201311.0) overlap";
    // Both sides reach 10, and touching counts as overlap for runs in a history just as it does
    // for plain lists.
    QTest::newRow("repeats touch") << QList<int>{10, 12} << QList<int>{2, 10}
                                   << int(NoiseVerdict::WithinNoise) << "";
}

void TestRuns::comparedWithinNoise()
{
    QFETCH(QList<int>, baseline);
    QFETCH(QList<int>, other);
    QFETCH(int, verdict);
    QFETCH(QString, tip);
    RunHistory history;
    const auto add = [&](int overshoot, const char *p) {
        // The command is 100, so the counts beyond it are the overshoot in per cent. No repeat
        // group is set, so runs are matched by their gains alone.
        StepRun run = runOf(100, 1, {0, 100 + overshoot, 100, 100});
        run.params = params(GainsA);
        run.params.set(SettingKey::P, QString::fromLatin1(p));
        history.add(run);
    };
    // These runs go in first, so run 1, made the baseline below, has P 2 in each row.
    for (int v : baseline)
        add(v, "2");
    for (int v : other)
        add(v, "3");
    history.setBaseline(1);
    // A plain row for the last run added: group 0 and no members, as for a run that is not part of
    // a repeat.
    const RunRow row{history.runs().last().number, 0, {}};
    QCOMPARE(int(rowNoiseVerdict(history, row, RunColumn::Overshoot)), verdict);
    // The metric column and its difference column must give one verdict, or the same comparison
    // would be shown in two ways.
    QCOMPARE(int(rowNoiseVerdict(history, row, RunColumn::DeltaOvershoot)), verdict);
    if (!tip.isEmpty())
        QVERIFY2(rowNoiseToolTip(history, row, RunColumn::Overshoot).startsWith(tip),
                 qPrintable(rowNoiseToolTip(history, row, RunColumn::Overshoot)));
}

void TestRuns::readableNumber_data()
{
    QTest::addColumn<double>("value");
    // 0 or more fixes the decimals, and -1 asks for up to four significant digits without trailing
    // zeros.
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("text");
    const auto row = [](const char *name, double value, int decimals, const QString &text) {
        QTest::newRow(name) << value << decimals << text;
    };
    row("one decimal", 12.24, 1, "12.2");
    row("whole", 9999.4, 0, "9999");
    // The size is judged after rounding: one decimal turns 9999.96 into 10000.0, which already
    // belongs to the prefixed form.
    row("rounds up into a prefix", 9999.96, 1, "10k");
    // With a prefix the number of decimals asked for no longer counts; four significant digits are
    // shown.
    row("thousands", 12345.0, 1, "12.35k");
    row("was -4.558e+06", -4558123.0, -1, "-4.558M");
    // Rounding carries this to a full million, so the prefix has to move on too and "1000k" does
    // not appear.
    row("just below a million", 999999.7, 0, "1M");
    row("giga", 3.2e9, 1, "3.2G");
    row("exa", 5e20, 1, "500E");
    // Past the last prefix a bound is shown in place of an exponent, with the sign turned round
    // for negative values.
    row("beyond the prefixes", 1e300, 1, "> 999E");
    row("beyond the prefixes, negative", -1e25, -1, "< -999E");
    row("significant, small", 0.0032, -1, "0.0032");
    row("significant, four digits", 0.00201612, -1, "0.002016");
    row("significant, whole", 800.0, -1, "800");
    // Too small for a readable decimal, so it is shown as 0 and not as "1e-20".
    row("significant, tiny", 1e-20, -1, "0");
    row("negative zero", -0.04, 1, "0.0");
    row("NaN", NaN, 1, Dash);
    row("infinite", Inf, -1, Dash);
}

void TestRuns::readableNumber()
{
    QFETCH(double, value);
    QFETCH(int, decimals);
    QFETCH(QString, text);
    const QString got = velmor::readableNumber(value, decimals);
    QCOMPARE(got, text);
    // An exponent would bring in a small 'e'. The capital E of the largest prefix is allowed.
    QVERIFY(!got.contains(QLatin1Char('e')));
}

void TestRuns::columnKeys()
{
    QSet<QString> keys;
    // Walks the enum by number, so its values have to run from 0 without gaps and Count has to
    // stay last.
    for (int k = 0; k < int(RunColumn::Count); ++k) {
        const QString key = runColumnKey(RunColumn(k));
        QVERIFY(!key.isEmpty());
        keys << key;
        QVERIFY(runColumnByKey(key) == RunColumn(k));
        QVERIFY(!runColumnDescription(RunColumn(k), 0).isEmpty());
    }
    // A set drops duplicates, so this size proves that no two columns share a key.
    QCOMPARE(keys.size(), int(RunColumn::Count));
    // An unknown key gives no column and does not fall back to some default one.
    QVERIFY(!runColumnByKey(QStringLiteral("P")));
}

void TestRuns::changedGains_data()
{
    QTest::addColumn<QStringList>("reference");
    QTest::addColumn<QStringList>("run");
    QTest::addColumn<QString>("changes");
    QTest::newRow("same") << QStringList{"p=1.2", "d=4"} << QStringList{"p=1.2", "d=4"}
                          << QString();
    // Texts that read as numbers are compared as numbers: blanks around them, extra zeros and an
    // exponent make no difference.
    QTest::newRow("same numbers, other texts")
        << QStringList{"p=1.5", "i=0", "ff0=-2"} << QStringList{"p=1.50000", "i= 0.0 ", "ff0=-2e0"}
        << QString();
    QTest::newRow("two changed") << QStringList{"p=1.2", "i=0", "d=4"}
                                 << QStringList{"p=1.5", "i=0", "d=6"} << "P 1.5 (baseline: 1.2), D 6 (baseline: 4)";
    QTest::newRow("feed-forward") << QStringList{"ff0=0", "ff1=0.1"}
                                  << QStringList{"ff0=0.5", "ff1=0.2"} << "FF0 0.5 (baseline: 0), FF1 0.2 (baseline: 0.1)";
    QTest::newRow("texts compare as texts")
        << QStringList{"i=n/a", "d=x"} << QStringList{"i=1", "d=x"} << "I 1 (baseline: n/a)";
    // The decimal comma does not read as a number, so "1,5" differs from "1.5" although a person
    // may mean the same.
    QTest::newRow("text against number")
        << QStringList{"p=1,5"} << QStringList{"p=1.5"} << "P 1.5 (baseline: 1,5)";
    QTest::newRow("gain without text") << QStringList{} << QStringList{"ff1=0.25"} << "FF1 0.25 (baseline: –)";
    // Deadband and ticks do differ here, but they are settings and not gains, so nothing is
    // reported.
    QTest::newRow("other settings are not gains")
        << QStringList{"deadband=2", "ticks=10", "p=1"}
        << QStringList{"deadband=3", "ticks=12", "p=1"} << QString();
}

void TestRuns::changedGains()
{
    QFETCH(QStringList, reference);
    QFETCH(QStringList, run);
    QFETCH(QString, changes);
    StepRun a, b;
    a.params = params(reference);
    b.params = params(run);
    // The run comes first and its reference second. Swapped, the new and old values would change
    // places in the text.
    QCOMPARE(velmor::changedGains(b, a, QStringLiteral("baseline")), changes);
}

void TestRuns::roundTrip_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<int>("baseline"); // 0 for none
    // Run 3 is the one without samples, and it exists in the sample history, as a baseline has to.
    QTest::newRow("servo rate and baseline") << 1234.5 << 3;
    QTest::newRow("neither") << 0.0 << 0;
}

void TestRuns::roundTrip()
{
    QFETCH(double, hz);
    QFETCH(int, baseline);
    // Holds runs 1, 3 and 4, picked to cover gaps in the numbers, odd texts, extreme samples and
    // missing parts.
    RunHistory history = sampleHistory();
    history.setServoRateHz(hz);
    history.setBaseline(baseline ? std::optional<int>(baseline) : std::nullopt);

    const QByteArray json = sessionToJson(history);
    auto loaded = sessionFromJson(json);
    QVERIFY2(std::holds_alternative<RunHistory>(loaded), qPrintable(refusal(loaded)));
    RunHistory &back = std::get<RunHistory>(loaded);
    // The gap at 2 must survive: loading may not number the runs afresh, or the baseline would
    // point to another run.
    QCOMPARE(numbers(back), (QList<int>{1, 3, 4}));
    QCOMPARE(back.baseline().value_or(0), baseline);
    QCOMPARE(back.servoRateHz(), hz);
    // Compares run by run and prints the number with the differences, as a bare failure would not
    // say which field was lost.
    for (int k = 0; k < history.size(); ++k)
        QVERIFY2(differences(back.runs()[k], history.runs()[k]).isEmpty(),
                 qPrintable(QStringLiteral("run %1: %2")
                                .arg(history.runs()[k].number)
                                .arg(differences(back.runs()[k], history.runs()[k]))));
    // Down to the milliseconds; and the file holds them in UTC.
    QCOMPARE(back.runs()[0].run.startedAt.time().msec(), 7);
    // Written as 23:59:58.007 in the zone one hour ahead of UTC, so the file has 22:59:58.007 and
    // reads the same in another zone.
    QVERIFY(json.contains("\"started_at\":\"2026-07-01T22:59:58.007Z\""));
    QVERIFY(json.contains("\"started_at\":\"2025-12-31T00:00:00.000Z\""));
    // Nothing else is there to lose: the text comes out again byte for byte.
    QCOMPARE(sessionToJson(back), json);
    // Numbers go on after the highest loaded.
    QCOMPARE(back.add(StepRun()), 5);
}

void TestRuns::refused_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("reason");

    // Format 1 with two runs, laid out over several lines: the reader has to accept it although
    // the writer now puts one run on a line.
    const QByteArray valid = QJsonDocument(sampleJson()).toJson();
    // An empty reason marks the one row that must load, so a reader that refused everything would
    // not pass.
    QTest::newRow("valid") << valid << QString();
    QTest::newRow("empty") << QByteArray() << "The session is empty";
    // The expected text stops at the bracket, since the place of the damage depends on the length
    // of the sample.
    QTest::newRow("truncated") << valid.left(valid.size() / 2)
                               << "The session is damaged or truncated (";
    QTest::newRow("not an object")
        << QByteArray("[1, 2]") << "The session is not a Velmor session file";
    QTest::newRow("other application")
        << withTop([](QJsonObject &o) { o["application"] = "other"; })
        << "The session is not a Velmor session file";
    QTest::newRow("no format") << withTop([](QJsonObject &o) { o.remove("format"); })
                               << "The session is not a Velmor session file";
    // 3 is the first format beyond those supported. The refusal names the file's format and the
    // readable ones, so the user knows to update.
    QTest::newRow("newer format") << withTop([](QJsonObject &o) {
        o["format"] = 3;
    }) << "The session was written by a newer Velmor (format 3); this version reads formats 1 and 2";
    QTest::newRow("runs not a list") << withTop([](QJsonObject &o) { o["runs"] = QJsonObject(); })
                                     << "The session is damaged: it has no list of runs";
    QTest::newRow("servo rate a text")
        << withTop([](QJsonObject &o) { o["servo_rate_hz"] = "fast"; })
        << "The session is damaged: the servo rate is not a number";
    QTest::newRow("baseline not held") << withTop([](QJsonObject &o) { o["baseline"] = 9; })
                                       << "The session is damaged: the baseline is run 9";
    // The run cannot be named by a number it lacks, so the message gives its position, counted
    // from 1.
    QTest::newRow("run without a number")
        << withRun2([](QJsonObject &r) { r.remove("number"); })
        << "The session is damaged: the run at position 2 has no number";
    QTest::newRow("duplicate numbers") << withRun2([](QJsonObject &r) { r["number"] = 1; })
                                       << "The session is damaged: run 1 appears twice";
    // Stricter than addRecord(), which accepts run 2 after run 5: in a file the numbers have to
    // rise.
    QTest::newRow("runs out of order") << withTop([](QJsonObject &o) {
        QJsonArray runs = o["runs"].toArray();
        o["runs"] = QJsonArray{runs[1], runs[0]};
    }) << "The session is damaged: run 1 comes after run 2";
    QTest::newRow("run without error samples")
        << withRun2([](QJsonObject &r) { r.remove("error"); })
        << "The session is damaged: run 2 has no error samples";
    QTest::newRow("run without output samples")
        << withRun2([](QJsonObject &r) { r.remove("output"); })
        << "The session is damaged: run 2 has no output samples";
    // The run's position counts from 1 but the sample index from 0, so sample 3 is the fourth in
    // the list.
    QTest::newRow("text in error samples")
        << withSample("error", 3, "5")
        << "the run at position 2 has an error sample 3 that is not a 32-bit integer";
    QTest::newRow("fraction in error samples")
        << withSample("error", 0, 1.5) << "position 2 has an error sample 0 that is not";
    // 2147483648 is one more than a signed 32-bit integer can hold, and 9 is the last index of run
    // B's ten samples.
    QTest::newRow("error beyond 32 bits")
        << withSample("error", 9, 2147483648.0) << "position 2 has an error sample 9 that is not";
    // Replaces the whole list, as run B has no output samples that could be changed.
    QTest::newRow("text in output samples") << withRun2([](QJsonObject &r) {
        r["output"] = QJsonArray{1, "2"};
    }) << "position 2 has an output sample 1 that is not a number";
    QTest::newRow("unknown end") << withRun2([](QJsonObject &r) { r["ended"] = "stopped"; })
                                 << "run 2 has no known end";
    QTest::newRow("start time not a time")
        << withRun2([](QJsonObject &r) { r["started_at"] = "yesterday"; })
        << "run 2 has a start time that is not a date and time";
    QTest::newRow("step a fraction")
        << withRun2([](QJsonObject &r) { r["step"] = 2.5; }) << "run 2 has no integer step";
    QTest::newRow("unknown parameter") << withRun2([](QJsonObject &r) {
        QJsonObject p = r["parameters"].toObject();
        p["q"] = "1";
        r["parameters"] = p;
    }) << "run 2 has an unknown parameter 'q'";
    // Parameters are stored as texts, so that "16.00000" comes back as typed. A bare number would
    // have lost that form and is refused.
    QTest::newRow("parameter as a number") << withRun2([](QJsonObject &r) {
        QJsonObject p = r["parameters"].toObject();
        p["p"] = 1.5;
        r["parameters"] = p;
    }) << "run 2 has a parameter p that is not a text";
    QTest::newRow("written not a flag")
        << withRun2([](QJsonObject &r) { r["parameters_written"] = "yes"; })
        << "run 2 does not say whether its parameters were written";
    QTest::newRow("prediction a number")
        << withRun2([](QJsonObject &r) { r["prediction"] = 3; })
        << "run 2 has a prediction that is not an object";
    // The quotes matter: "3" is a text, and it is refused rather than converted without notice.
    QTest::newRow("prediction with a text") << withRun2([](QJsonObject &r) {
        r["prediction"] = QJsonObject{{"overshoot_pct", "3"}};
    }) << "run 2 has a prediction that is not numbers";
}

void TestRuns::refused()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, reason);
    const auto result = sessionFromJson(json);
    if (reason.isEmpty()) {
        QVERIFY2(std::holds_alternative<RunHistory>(result), qPrintable(refusal(result)));
        QCOMPARE(numbers(std::get<RunHistory>(result)), (QList<int>{1, 2}));
        return;
    }
    // Several reasons are fragments from the middle of a message, so the check looks for them
    // anywhere in it. An accepted file gives an empty message and fails here.
    const QString message = refusal(result);
    QVERIFY2(message.contains(reason), qPrintable(message));
}

void TestRuns::saveIsAtomic()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.json"));
    // Three runs first and then one: had the second save merely written over the start of the
    // file, the tail of the first would still be there.
    RunHistory first = sampleHistory();
    QCOMPARE(saveSession(path, first), QString());
    RunHistory second;
    second.add(namedRecords()["B"].run);
    QCOMPARE(saveSession(path, second), QString());
    // Replaced as a whole, with no temporary file left beside it.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"session.json"});
    // Compares the file's bytes with the text made in memory, so a save that left something out or
    // changed line ends would show.
    QCOMPARE(fileBytes(path), sessionToJson(second));
    auto loaded = loadSession(path);
    QVERIFY2(std::holds_alternative<RunHistory>(loaded), qPrintable(refusal(loaded)));
    QCOMPARE(sessionToJson(std::get<RunHistory>(loaded)), sessionToJson(second));
}

void TestRuns::failedSave_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("folderInTheWay");
    QTest::newRow("missing folder") << "missing/session.json" << false;
    // Here the folder exists but the name is taken by another folder, so the save fails at a later
    // point than in the first row.
    QTest::newRow("a folder of that name") << "session.json" << true;
}

void TestRuns::failedSave()
{
    QFETCH(QString, name);
    QFETCH(bool, folderInTheWay);
    QTemporaryDir dir;
    const QString path = dir.filePath(name);
    if (folderInTheWay)
        QVERIFY(QDir(dir.path()).mkdir(name));
    const QString message = saveSession(path, sampleHistory());
    QVERIFY2(message.startsWith(QStringLiteral("Cannot save ") + QDir::toNativeSeparators(path)),
             qPrintable(message));
    // The message must be longer than its fixed parts and the path together, so some cause has to
    // follow the colon.
    QVERIFY(message.size() > QStringLiteral("Cannot save : ").size() + path.size());
    QCOMPARE(QFileInfo(path).isDir(), folderInTheWay);
    // A failed save must leave nothing behind: no half-written file, no temporary one, and the
    // folder in the way still there.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             folderInTheWay ? QStringList{name} : QStringList{});
}

void TestRuns::failedLoad_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file
    QTest::addColumn<qint64>("size");        // a sparse file of this size when > 0
    QTest::addColumn<QString>("reason");
    // %1 is replaced by the path in failedLoad(), as the temporary folder is not known when the
    // rows are made.
    QTest::newRow("no file") << QByteArray() << qint64(0) << "Cannot read %1: ";
    QTest::newRow("damaged") << QByteArray("{\"format\": 1,") << qint64(0)
                             << "%1 is damaged or truncated (byte ";
    // The content is empty but not null, so the file is created. It is then stretched to 513 MiB,
    // one above the limit.
    QTest::newRow("too large") << QByteArray("") << qint64(513) * 1024 * 1024
                               << "%1 is too large for a session file (513 MiB; at most 512 MiB)";
}

void TestRuns::failedLoad()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, size);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.json"));
    if (!content.isNull())
        QVERIFY(writeFile(path, content));
    // resize() lengthens the file without writing data, so the row stays quick and, on most file
    // systems, takes hardly any disk space.
    if (size > 0)
        QVERIFY(QFile::resize(path, size));
    const auto result = loadSession(path);
    const QString message = refusal(result);
    QVERIFY2(message.startsWith(reason.arg(QDir::toNativeSeparators(path))), qPrintable(message));
}

void TestRuns::append_data()
{
    QTest::addColumn<QByteArray>("existing"); // null: no file
    QTest::addColumn<QList<int>>("numbers");
    QTest::addColumn<QString>("reason"); // empty when appended

    // A session that has both a baseline and a rate, so the test can see whether appending
    // disturbs either.
    RunHistory two;
    two.add(namedRecords()["A"].run);
    two.add(namedRecords()["B"].run);
    two.setBaseline(1);
    two.setServoRateHz(1000);
    // A null content means that no file exists: appending creates the session and the run becomes
    // number 1.
    QTest::newRow("new file") << QByteArray() << QList<int>{1} << QString();
    QTest::newRow("existing session") << sessionToJson(two) << QList<int>{1, 2, 3} << QString();
    // An older file is accepted for appending too, and its runs keep their numbers.
    QTest::newRow("format 1 session")
        << QJsonDocument(formatOne(two)).toJson() << QList<int>{1, 2, 3} << QString();
    // A file that cannot be read must not be replaced, as that would destroy what could still be
    // rescued from it.
    QTest::newRow("damaged file") << QByteArray("{\"format\": 1, \"runs\": [") << QList<int>{}
                                  << "is damaged or truncated";
    QTest::newRow("newer file") << QByteArray(
                                       "{\"format\": 7, \"application\": \"velmor\", \"runs\": []}")
                                << QList<int>{} << "was written by a newer Velmor (format 7)";
}

void TestRuns::append()
{
    QFETCH(QByteArray, existing);
    QFETCH(QList<int>, numbers);
    QFETCH(QString, reason);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("session.json"));
    if (!existing.isNull())
        QVERIFY(writeFile(path, existing));
    const StepRun run = namedRecords()["D"].run;

    // A rate given with the run fills in a session without one, and never replaces one.
    const QString message = appendRunToSession(path, run, 250);
    // On a refusal the file has to be the same byte for byte, which is checked before leaving
    // early.
    if (!reason.isEmpty()) {
        QVERIFY2(message.contains(reason), qPrintable(message));
        QCOMPARE(fileBytes(path), existing);
        return;
    }
    QCOMPARE(message, QString());
    auto loaded = loadSession(path);
    QVERIFY2(std::holds_alternative<RunHistory>(loaded), qPrintable(refusal(loaded)));
    const RunHistory &history = std::get<RunHistory>(loaded);
    QCOMPARE(::numbers(history), numbers);
    // The expected record is put together by hand. Its metrics have to be worked out here, since
    // differences() compares them too.
    RunRecord want;
    want.number = numbers.last();
    want.run = run;
    want.metrics = computeStepMetrics(run);
    QCOMPARE(differences(history.runs().last(), want), QString());
    if (!existing.isNull()) {
        // What was there stays as it was.
        const auto before = std::get<RunHistory>(sessionFromJson(existing));
        QCOMPARE(history.baseline(), before.baseline());
        // The session had 1000 Hz, so the 250 given with the run must not show up here.
        QCOMPARE(history.servoRateHz(), before.servoRateHz());
        QCOMPARE(differences(history.runs().first(), before.runs().first()), QString());
    } else {
        // A new session has no rate of its own and takes over the 250 given with the run.
        QCOMPARE(history.servoRateHz(), 250.0);
    }
}

void TestRuns::csv_data()
{
    QTest::addColumn<double>("hz");
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QByteArray>("text");

    const QByteArray header = "run,k,cycles,ms,error,output,position\r\n";
    // Run 1 has prediv 2, so k 0, 1, 2 fall on cycles 0, 2, 4. Without a rate the ms field is
    // empty. A run gets as many lines as its longer list, and fields without a sample or with NaN
    // stay empty.
    const QByteArray cycles = header + "1,0,0,,9,0.5,1\r\n"
                                       "1,1,2,,4,1234.5,6\r\n"
                                       "1,2,4,,-1,,11\r\n"
                                       "3,0,0,,5,1,0\r\n"
                                       "3,1,1,,,-0.125,\r\n"
                                       "3,2,2,,,,\r\n";
    // ms is cycles * 1000 / 3 here: 2 cycles give 666.667 and 4 give 1333.333. The other fields
    // are the same as without a rate.
    const QByteArray ms = header + "1,0,0,0.000,9,0.5,1\r\n"
                                   "1,1,2,666.667,4,1234.5,6\r\n"
                                   "1,2,4,1333.333,-1,,11\r\n"
                                   "3,0,0,0.000,5,1,0\r\n"
                                   "3,1,1,333.333,,-0.125,\r\n"
                                   "3,2,2,666.667,,,\r\n";
    const QLocale german(QLocale::German, QLocale::Germany);
    QTest::newRow("cycles") << 0.0 << QLocale::c() << cycles;
    QTest::newRow("cycles, NaN rate") << NaN << QLocale::c() << cycles;
    QTest::newRow("ms") << 3.0 << QLocale::c() << ms;
    // The bytes must not follow the locale: "666,667" would put one more comma into the line and
    // shift the fields after it.
    QTest::newRow("ms with German decimals") << 3.0 << german << ms;
}

void TestRuns::csv()
{
    QFETCH(double, hz);
    QFETCH(QLocale, locale);
    QFETCH(QByteArray, text);
    QLocale::setDefault(locale);

    RunRecord first;
    first.number = 1;
    // The errors are 9, 4 and -1. Two outputs for three errors leave the last output field empty.
    first.run = runOf(10, 2, {1, 6, 11}); // position is step - e[k], not relative to k = 0
    first.run.output = {0.5, 1234.5};
    RunRecord third;
    third.number = 3;
    // The reverse case: one error against three outputs, so the position is empty too where no
    // error is known.
    third.run = runOf(5, 1, {0});
    third.run.output = {1, -0.125, NaN};

    QBuffer buffer;
    QVERIFY(buffer.open(QIODevice::WriteOnly));
    // Takes pointers to the two local records, which have to stay alive until the call returns.
    // Run 2 is absent, so the numbers must come from the records and not be counted.
    writeRunsCsv(buffer, {&first, &third}, hz);
    QCOMPARE(buffer.data(), text);
}

// Nothing here opens a window, so the tests run without a display.
QTEST_GUILESS_MAIN(TestRuns)
#include "tst_runs.moc"
