#include "servo_model.h"
#include "sim_protocol.h"

#include <QtTest>
#include <cmath>

using namespace velmorsim;

namespace {

constexpr int64_t OneSecond = int64_t(Physics::TickRateHz);

int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

class TestSim : public QObject {
    Q_OBJECT

private slots:
    void stepSettlesWithinDeadband();
    void noGainNoMotion();
    void largeStepTripsFault();
    void x4DoublesCounts_data();
    void x4DoublesCounts();
    void seedMakesNoiseRepeatable();
    void parameterWriteChangesListing();
    void malformedCommandsAreNotApplied_data();
    void malformedCommandsAreNotApplied();
    void stepTestStreamsThenEnds();
    void framing_data();
    void framing();
    void pollReportsErrorAndOutput();
    void extremeParametersStayFinite();
    void outputReachesMotorAfterDelay();
    void dryFrictionHoldsWeakDrive_data();
    void dryFrictionHoldsWeakDrive();
    void invalidDriveFallsBackToDefault();
};

void TestSim::stepSettlesWithinDeadband()
{
    ServoModel m;
    m.step(100);
    int64_t peak = 0;
    for (int k = 0; k < OneSecond / 2; k += 10) {
        m.advance(10);
        peak = std::max(peak, m.measured());
    }
    QVERIFY2(std::llabs(m.error()) <= m.gains.deadband, qPrintable(QString::number(m.error())));
    QVERIFY2(peak <= 130, qPrintable(QString("overshoot to %1").arg(peak)));
    QVERIFY(peak >= 98);
    QVERIFY(!m.fault());
}

void TestSim::noGainNoMotion()
{
    ServoModel m(1, 0.0);
    m.gains.p = m.gains.i = m.gains.d = 0;
    m.step(100);
    m.advance(OneSecond);
    QCOMPARE(m.measured(), int64_t(0));
    QCOMPARE(m.output(), 0.0);
}

void TestSim::largeStepTripsFault()
{
    ServoModel m;
    m.step(2000);
    m.advance(m.gains.ticks);
    QVERIFY(m.fault());
    m.advance(OneSecond / 10);
    QCOMPARE(m.output(), 0.0);
    QVERIFY(std::llabs(m.measured()) < 5);
    // The next step command clears it, and the motor follows again.
    m.step(-1950);
    m.advance(OneSecond / 2);
    QVERIFY(!m.fault());
    QVERIFY(std::llabs(m.error()) <= m.gains.deadband);
}

void TestSim::x4DoublesCounts_data()
{
    QTest::addColumn<double>("turns");
    QTest::addColumn<int>("x2");
    QTest::newRow("one turn") << 1.0 << 1000;
    QTest::newRow("quarter turn") << 0.25 << 250;
    QTest::newRow("backwards") << -2.0 << -2000;
}

void TestSim::x4DoublesCounts()
{
    QFETCH(double, turns);
    QFETCH(int, x2);
    const double angle = turns * 2 * M_PI + 1e-9;
    QCOMPARE(encoderCounts(angle, 0), int64_t(x2));
    QCOMPARE(encoderCounts(angle, 1), int64_t(2 * x2));
}

void TestSim::seedMakesNoiseRepeatable()
{
    auto run = [](uint64_t seed) {
        ServoModel m(seed, 1e-4);
        m.step(50);
        m.advance(OneSecond / 4);
        return m.angle();
    };
    QCOMPARE(run(7), run(7));
    QVERIFY(run(7) != run(8));
}

void TestSim::parameterWriteChangesListing()
{
    ServoModel m;
    SimProtocol sim(m);
    QCOMPARE(sim.feed("p2.50000\r"), std::string(">\r\r\n"));
    QCOMPARE(sim.feed("n0\rb13\rx4\r"), std::string(">\r\r\n>\r\r\n>\r\r\n"));
    const std::string listing = sim.feed("l\r");
    QVERIFY(listing.find("(P)roportional gain = 2.50000\r\r\n") != std::string::npos);
    QVERIFY(listing.find("E(n)coder mode = 0\r\r\n") != std::string::npos);
    QVERIFY(listing.find("Dead(b)and = 13\r\r\n") != std::string::npos);
    QVERIFY(listing.find("(X)PC cmd multiplier = 4\r\r\n") != std::string::npos);
    for (const char *key :
         {"FF(0)", "FF(1)", "(M)ax output", "(F)ault error", "(T)icks per servo cycle"})
        QVERIFY2(listing.find(key) != std::string::npos, key);
    QVERIFY(listing.size() > 4 && listing.compare(listing.size() - 4, 4, ">\r\r\n") == 0);
}

void TestSim::malformedCommandsAreNotApplied_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::newRow("unknown") << QByteArray("q1");
    QTest::newRow("no number") << QByteArray("p");
    QTest::newRow("trailing garbage") << QByteArray("p1.5x");
    QTest::newRow("integer with fraction") << QByteArray("x1.5");
    QTest::newRow("ticks zero") << QByteArray("t0");
    QTest::newRow("mode 2") << QByteArray("n2");
    QTest::newRow("overflowing integer") << QByteArray("x99999999999");
    QTest::newRow("test without ok") << QByteArray("r1c5");
    QTest::newRow("overlong") << QByteArray(1000, 'p');
}

void TestSim::malformedCommandsAreNotApplied()
{
    QFETCH(QByteArray, command);
    ServoModel m;
    SimProtocol sim(m);
    const Gains before = m.gains;
    const std::string reply = sim.feed(command.toStdString() + "\r");
    QVERIFY(reply.rfind("error: ", 0) == 0);
    QVERIFY(reply.compare(reply.size() - 4, 4, ">\r\r\n") == 0);
    QCOMPARE(m.gains.p, before.p);
    QCOMPARE(m.gains.multiplier, before.multiplier);
    QCOMPARE(m.gains.ticks, before.ticks);
    QVERIFY(!sim.testRunning());
}

void TestSim::stepTestStreamsThenEnds()
{
    ServoModel m;
    SimProtocol sim(m);
    sim.feed("x2\r");
    QCOMPARE(sim.feed("r10c50ok\r\n"), std::string());
    QCOMPARE(m.commanded(), int64_t(100));
    std::string stream;
    for (int k = 0; k < 2 * OneSecond && sim.testRunning(); k += 7)
        stream += sim.advance(7);
    QVERIFY(!sim.testRunning());
    const int samples = SimProtocol::TestWindowCycles / 10;
    QCOMPARE(count(stream, "e:"), samples);
    QCOMPARE(count(stream, "o:"), samples);
    QVERIFY(stream.compare(stream.size() - 6, 6, "END\r\r\n") == 0);
    QVERIFY(stream.rfind("e:", 0) == 0);
}

void TestSim::framing_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("ack");
    QTest::newRow("crcrlf") << "crcrlf" << QByteArray(">\r\r\n");
    QTest::newRow("crlf") << "crlf" << QByteArray(">\r\n");
    QTest::newRow("lf") << "lf" << QByteArray(">\n");
}

void TestSim::framing()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, ack);
    Framing f;
    QVERIFY(parseFraming(name.toStdString(), f));
    ServoModel m;
    SimProtocol sim(m, f);
    QCOMPARE(QByteArray::fromStdString(sim.feed("p1\r")), ack);
    QVERIFY(!parseFraming("cr", f));
}

void TestSim::pollReportsErrorAndOutput()
{
    ServoModel m;
    SimProtocol sim(m);
    sim.feed("r1c60ok\r\n");
    sim.advance(m.gains.ticks);
    const std::string reply = sim.feed("h\r");
    // P * 60 plus the derivative kick of the step, clamped to the maximum output.
    QVERIFY2(reply.rfind("e:60\r\r\no:255.00\r\r\n>\r\r\n", 0) == 0, reply.c_str());
}

void TestSim::extremeParametersStayFinite()
{
    ServoModel m;
    SimProtocol sim(m);
    sim.feed("m1e300\rp-1e300\rf1e300\rx2147483647\r");
    sim.feed("r1c2147483647ok\r\n");
    sim.feed("r1c2147483647ok\r\n");
    const std::string stream = sim.advance(OneSecond);
    QVERIFY(stream.find("END") != std::string::npos);
    QVERIFY(std::isfinite(m.angle()));
    QVERIFY(std::llabs(m.error()) <= 2 * PositionLimit);
    QVERIFY(sim.feed("h\r").rfind("e:", 0) == 0);
}

QTEST_GUILESS_MAIN(TestSim)
void TestSim::outputReachesMotorAfterDelay()
{
    Drive drive;
    drive.delayCycles = 2;
    ServoModel m(1, 0.0, drive);
    m.step(100);
    std::vector<double> outputs;
    for (int k = 0; k < 6; ++k) {
        m.advance(m.gains.ticks);
        outputs.push_back(m.output());
        QCOMPARE(m.appliedOutput(), k >= 2 ? outputs[size_t(k) - 2] : 0.0);
    }
    // Nothing moved the shaft before the first output arrived.
    QVERIFY(outputs[0] != 0);
}

void TestSim::dryFrictionHoldsWeakDrive_data()
{
    QTest::addColumn<double>("p");
    QTest::addColumn<bool>("moves");
    // 0.0005 N*m per output unit against 0.01 N*m of friction: 20 units break away.
    QTest::newRow("held") << 0.19 << false;
    QTest::newRow("breaks away") << 0.3 << true;
}

void TestSim::dryFrictionHoldsWeakDrive()
{
    QFETCH(double, p);
    QFETCH(bool, moves);
    Drive drive;
    drive.coulombNm = 0.01;
    ServoModel m(1, 0.0, drive);
    m.gains.p = p;
    m.gains.d = 0;
    m.step(100);
    m.advance(OneSecond / 2);
    QCOMPARE(m.measured() != 0, moves);
    if (moves)
        QVERIFY2(m.error() > 0 && m.error() < 100, qPrintable(QString::number(m.error())));
}

void TestSim::invalidDriveFallsBackToDefault()
{
    Drive drive;
    drive.inertiaKgM2 = -1;
    QVERIFY(!drive.validate().empty());
    drive.inertiaKgM2 = 2e-5;
    drive.delayCycles = MaxDelayCycles + 1;
    QVERIFY(!drive.validate().empty());
    const ServoModel m(1, 0.0, drive);
    QCOMPARE(m.drive().delayCycles, 0);
    QVERIFY(Drive{}.validate().empty());
}

#include "tst_sim.moc"
