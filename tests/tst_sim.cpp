/*
 * Checks a simulated servo at three levels: the motor model by itself, the text protocol that
 * drives it, and the velmor-sim program run as a separate process. A model test sets up a drive
 * and gains, commands a step, advances time in ticks and compares the shaft, the error or the
 * output with a figure worked out by hand or recorded earlier. A protocol test feeds command text
 * to an object that works on a model it does not own, so a gain written as text can be read back
 * from the model. Option tests call the parser directly or start the program. The tests share no
 * state, so each can run by itself.
 */
#include "servo_model.h"
#include "sim_options.h"
#include "sim_protocol.h"

#include <QProcess>
#include <QThread>
#include <QtTest>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

using namespace velmorsim;

namespace {

// Simulated time is counted in ticks, the unit both advance() calls take. A servo cycle is
// gains.ticks of them, so advance(m.gains.ticks) runs one cycle and advance(OneSecond / 2) half a
// second.
constexpr int64_t OneSecond = int64_t(Physics::TickRateHz);

// One count at 500 lines, x4.
constexpr double Count = 2 * M_PI / 2000;
// Full output at the default torque constant and current per unit.
constexpr double FullTorque = 255 * 0.01 * 0.05;

// Searches again from one character past each hit, so overlapping matches count too. The needles
// used here, such as "e:" and "o:", cannot overlap themselves, which makes the result the number
// of samples in a stream.
int count(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

} // namespace

// Qt Test runs the private slots as tests and calls a slot named X_data first to fill the table
// for X, which then runs once per row. The pairing is by name, so rename both or neither. QVERIFY
// and QCOMPARE leave the function on failure; later lines rely on this when they index or subtract
// from a size checked earlier.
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
    void samplesTakenAtTheirCycle();
    void framing_data();
    void framing();
    void pollReportsErrorAndOutput();
    void extremeParametersStayFinite();
    void outputReachesMotorAfterDelay();
    void dryFrictionHoldsWeakDrive_data();
    void dryFrictionHoldsWeakDrive();
    void invalidDriveFallsBackToDefault();
    void rigidDriveUnchanged_data();
    void rigidDriveUnchanged();
    void options_data();
    void options();
    void refusedOptionExitsWithUsage();
    void invalidMechanicsFallBackToRigid_data();
    void invalidMechanicsFallBackToRigid();
    void loadTorqueSagsHeldAxis_data();
    void loadTorqueSagsHeldAxis();
    void loadRestsOnOneFlank_data();
    void loadRestsOnOneFlank();
    void motorCrossesPlayAlone_data();
    void motorCrossesPlayAlone();
    void couplingRingsAtItsMode_data();
    void couplingRingsAtItsMode();
    void extremeMechanicsStayFinite_data();
    void extremeMechanicsStayFinite();
    void stepsClockMovesPerCommand();
    void stepsClockRunsTestAsRead();
    void stepsClockRepeatsItself_data();
    void stepsClockRepeatsItself();
};

void TestSim::stepSettlesWithinDeadband()
{
    ServoModel m;
    m.step(100);
    int64_t peak = 0;
    // Time moves in slices of 10 ticks so that the highest count can be caught on the way. One
    // long advance would show the final position and hide an overshoot. For the step of 100 the
    // peak may lie between 98 and 130.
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
    // The second argument is the noise, switched off here because it could move the shaft without
    // any drive. The comparisons with zero are exact: the relative tolerance QCOMPARE allows for
    // doubles shrinks to nothing at 0.0.
    ServoModel m(1, 0.0);
    m.gains.p = m.gains.i = m.gains.d = 0;
    m.step(100);
    m.advance(OneSecond);
    QCOMPARE(m.measured(), int64_t(0));
    QCOMPARE(m.output(), 0.0);
}

// A step of 2000 counts has to trip the fault in the first servo cycle, before the motor gets
// anywhere, and the output must then stay at zero. Steps add up, so the later -1950 leaves the
// target 2000 - 1950 = 50 counts from the start. That is a small error the motor can follow once
// the fault is cleared.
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
    // The x2 column holds counts at two per encoder line: 500 lines give 1000 a turn and 250 a
    // quarter turn. The x4 figure is derived from it in the test.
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
    // The extra 1e-9 rad puts the angle just past the edge of a count, so a rounding error in the
    // product cannot drop it into the count below. It also pins the rounding for negative angles:
    // two turns back is slightly above -2000, which must round down to -2000, where cutting
    // towards zero would give -1999.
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
    // Two separate models with the same seed must end at the same angle. QCOMPARE accepts a tiny
    // relative difference between doubles, while the != on the next line is exact, so even a
    // last-bit difference counts as different noise.
    QCOMPARE(run(7), run(7));
    QVERIFY(run(7) != run(8));
}

void TestSim::parameterWriteChangesListing()
{
    ServoModel m;
    SimProtocol sim(m);
    QCOMPARE(sim.feed("p2.50000\r"), std::string(">\r\r\n"));
    // Several commands may arrive in one piece. Each carriage return ends one, and the replies
    // come back joined in the same order, one acknowledgement per command.
    QCOMPARE(sim.feed("n0\rb13\rx4\r"), std::string(">\r\r\n>\r\r\n>\r\r\n"));
    const std::string listing = sim.feed("l\r");
    QVERIFY(listing.find("(P)roportional gain = 2.50000\r\r\n") != std::string::npos);
    QVERIFY(listing.find("E(n)coder mode = 0\r\r\n") != std::string::npos);
    QVERIFY(listing.find("Dead(b)and = 13\r\r\n") != std::string::npos);
    QVERIFY(listing.find("(X)PC cmd multiplier = 4\r\r\n") != std::string::npos);
    for (const char *key :
         {"FF(0)", "FF(1)", "(M)ax output", "(F)ault error", "(T)icks per servo cycle"})
        QVERIFY2(listing.find(key) != std::string::npos, key);
    // The listing must end with the same acknowledgement as a write, which is how a client knows
    // it is complete. The size is tested first because size() - 4 is unsigned and would wrap round
    // on a shorter string.
    QVERIFY(listing.size() > 4 && listing.compare(listing.size() - 4, 4, ">\r\r\n") == 0);
}

void TestSim::malformedCommandsAreNotApplied_data()
{
    // Each row breaks one rule: a known letter, a number after it, nothing behind the number,
    // whole numbers where needed, a value in range, the closing "ok" of a test and a limit on
    // length. The carriage return is added by the test, so the rows hold the bare command.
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
    // A refused command still ends with the normal acknowledgement, so a client waiting for it
    // does not hang. Once the "error: " prefix has matched, the reply has at least 7 characters
    // and the size() - 4 below cannot wrap.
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
    // Starting a test gives no acknowledgement; the closing END line takes its place. The line
    // feed after the carriage return must not be taken for an empty command either, as that would
    // show up in the reply. With the multiplier at 2, c50 becomes a step of 100 counts.
    QCOMPARE(sim.feed("r10c50ok\r\n"), std::string());
    QCOMPARE(m.commanded(), int64_t(100));
    std::string stream;
    // The limit of two simulated seconds turns a test that fails to end into a failed check
    // instead of an endless loop.
    for (int k = 0; k < 2 * OneSecond && sim.testRunning(); k += 7)
        stream += sim.advance(7);
    QVERIFY(!sim.testRunning());
    // The number after r is the count of servo cycles per sample, so r10 yields a tenth of the
    // window, each sample with one "e:" and one "o:" entry.
    const int samples = SimProtocol::TestWindowCycles / 10;
    QCOMPARE(count(stream, "e:"), samples);
    QCOMPARE(count(stream, "o:"), samples);
    QVERIFY(stream.compare(stream.size() - 6, 6, "END\r\r\n") == 0);
    QVERIFY(stream.rfind("e:", 0) == 0);
}

// The wall clock hands out ticks in any amounts: every sample is still the shaft at its
// servo cycle, as when time advances cycle by cycle (a sample taken ticks late repeats the one
// before on a fast move, then jumps).
void TestSim::samplesTakenAtTheirCycle()
{
    // Runs the same test on a fresh model, handing out time in the given chunks over and over. The
    // cap of 100000 calls keeps a test that does not end from hanging the run.
    const auto stream = [](const std::vector<int64_t> &chunks) {
        ServoModel m;
        SimProtocol sim(m);
        sim.feed("r1c400ok\r\n");
        std::string out;
        for (size_t k = 0; sim.testRunning() && k < 100000; ++k)
            out += sim.advance(chunks[k % chunks.size()]);
        return out;
    };
    // The reference stream gets exactly one servo cycle per call. Requiring more than 100 samples
    // keeps the comparisons below from passing on streams that are empty or nearly so.
    const std::string byCycle = stream({ServoModel().gains.ticks});
    QVERIFY(count(byCycle, "e:") > 100);
    QCOMPARE(stream({7}), byCycle);
    QCOMPARE(stream({3, 13, 1, 26}), byCycle);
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
    // The command ends in a bare carriage return in every row: the framing chosen changes the line
    // ends of the replies, not how a command is ended.
    QCOMPARE(QByteArray::fromStdString(sim.feed("p1\r")), ack);
    QVERIFY(!parseFraming("cr", f));
}

void TestSim::pollReportsErrorAndOutput()
{
    ServoModel m;
    SimProtocol sim(m);
    sim.feed("r1c60ok\r\n");
    // Gives the controller one servo cycle to act on the step, so that the poll has an output to
    // report. The poll answers with the error, then the output with two decimals, then the
    // acknowledgement.
    sim.advance(m.gains.ticks);
    const std::string reply = sim.feed("h\r");
    // P * 60 plus the derivative kick of the step, clamped to the maximum output.
    QVERIFY2(reply.rfind("e:60\r\r\no:255.00\r\r\n>\r\r\n", 0) == 0, reply.c_str());
}

void TestSim::extremeParametersStayFinite()
{
    ServoModel m;
    SimProtocol sim(m);
    // The negative P gain pushes the shaft away from its target, and the huge fault limit is there
    // so that the error does not stop it. Multiplier and step are both 2147483647, a product of
    // about 4.6e18 counts. Two such steps come close to the largest int64_t, about 9.2e18, so
    // positions have to be held within a limit before they are added or subtracted.
    sim.feed("m1e300\rp-1e300\rf1e300\rx2147483647\r");
    sim.feed("r1c2147483647ok\r\n");
    sim.feed("r1c2147483647ok\r\n");
    const std::string stream = sim.advance(OneSecond);
    QVERIFY(stream.find("END") != std::string::npos);
    QVERIFY(std::isfinite(m.angle()));
    // Target and shaft each stay within PositionLimit of zero, so they can be at most twice that
    // apart, one at either end.
    QVERIFY(std::llabs(m.error()) <= 2 * PositionLimit);
    QVERIFY(sim.feed("h\r").rfind("e:", 0) == 0);
}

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
        // Cycle k applies the output worked out at cycle k - 2: the first two cycles apply zero
        // and the third applies outputs[0]. The output is pushed before the comparison, so the
        // index of an earlier cycle is valid.
        QCOMPARE(m.appliedOutput(), k >= 2 ? outputs[size_t(k) - 2] : 0.0);
    }
    // Nothing moved the shaft before the first output arrived.
    QVERIFY(outputs[0] != 0);
}

void TestSim::dryFrictionHoldsWeakDrive_data()
{
    // With a step of 100 counts, P 0.19 asks for 19 units or 0.0095 N*m, just under the friction,
    // and the shaft must stay put. P 0.3 asks for 30 units or 0.015 N*m and breaks it loose.
    QTest::addColumn<double>("p");
    QTest::addColumn<bool>("moves");
    QTest::addColumn<double>("loadInertia");
    // 0.0005 N*m per output unit against 0.01 N*m of friction: 20 units break away.
    QTest::newRow("held") << 0.19 << false << 0.0;
    QTest::newRow("breaks away") << 0.3 << true << 0.0;
    // Friction acts on the motor of two bodies as well.
    QTest::newRow("held, load on a coupling") << 0.19 << false << 1e-5;
    QTest::newRow("breaks away, load on a coupling") << 0.3 << true << 1e-5;
}

void TestSim::dryFrictionHoldsWeakDrive()
{
    QFETCH(double, p);
    QFETCH(bool, moves);
    QFETCH(double, loadInertia);
    Drive drive;
    drive.coulombNm = 0.01;
    drive.loadInertiaKgM2 = loadInertia;
    ServoModel m(1, 0.0, drive);
    m.gains.p = p;
    // The derivative would add a kick in the first cycle after the step and could break the shaft
    // loose by itself. Without it, the output in the held rows stays at P times the error.
    m.gains.d = 0;
    m.step(100);
    m.advance(OneSecond / 2);
    QCOMPARE(m.measured() != 0, moves);
    // A shaft that broke loose still stops short. At P 0.3 the drive falls below the 20 units of
    // friction once the error is under about 67 counts, so some error has to remain.
    if (moves)
        QVERIFY2(m.error() > 0 && m.error() < 100, qPrintable(QString::number(m.error())));
}

void TestSim::invalidDriveFallsBackToDefault()
{
    Drive drive;
    drive.inertiaKgM2 = -1;
    QVERIFY(!drive.validate().empty());
    // Puts a usable inertia back, so that the delay is the one bad value left. The model must then
    // run on the default drive with no delay, rather than cut the delay down to the maximum.
    drive.inertiaKgM2 = 2e-5;
    drive.delayCycles = MaxDelayCycles + 1;
    QVERIFY(!drive.validate().empty());
    const ServoModel m(1, 0.0, drive);
    QCOMPARE(m.drive().delayCycles, 0);
    QVERIFY(Drive{}.validate().empty());
}



// Lets addColumn and QFETCH carry these structs through Qt's type system. The macro specialises a
// Qt template, so it has to stand outside any namespace and before the first table that uses the
// type.
Q_DECLARE_METATYPE(velmorsim::Drive)
Q_DECLARE_METATYPE(velmorsim::Gains)

namespace {

// Folds the eight bytes of a double into the hash, lowest byte first. Taking them by shifts makes
// the result independent of the machine's byte order. It works on the bits, not the value, so a
// change in the last place or between 0.0 and -0.0 gives another hash.
uint64_t mixBits(uint64_t hash, double v)
{
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    for (int k = 0; k < 8; ++k) {
        hash ^= (bits >> (8 * k)) & 0xff;
        hash *= 0x100000001b3ull; // FNV-1a
    }
    return hash;
}

} // namespace

void TestSim::rigidDriveUnchanged_data()
{
    // The expected angles are hexadecimal floating-point literals, which name a double exactly
    // with no decimal rounding. A mere reordering of the model's arithmetic can change the last
    // bits and with them the hashes, even when the motion looks the same.
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<Gains>("gains");
    QTest::addColumn<qulonglong>("seed");
    QTest::addColumn<double>("noise");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("cycles");
    QTest::addColumn<qulonglong>("hash");  // of every cycle's angle and output bits
    QTest::addColumn<double>("angle");     // at the end

    // Recorded with the simulator as it was before the load could be a body of its own.
    QTest::newRow("default") << Drive{} << Gains{} << 1ull << 2e-6 << 100 << 1000
                             << 0xcc919b045076da68ull << 0x1.49e9a526044e8p-2;
    Drive heavy;
    heavy.inertiaKgM2 = 2e-4;
    Gains pid;
    pid.p = 2;
    pid.i = 0.05;
    pid.d = 40;
    pid.ff0 = 3;
    pid.ff1 = 5;
    QTest::newRow("heavy, PID and feed-forward") << heavy << pid << 3ull << 2e-5 << 200 << 1000
                                                 << 0xf4a1809ad3a5c30dull << 0x1.18e6980b6c28dp-1;
    Drive friction;
    friction.coulombNm = 0.005;
    QTest::newRow("dry friction") << friction << Gains{} << 1ull << 2e-6 << 150 << 1000
                                  << 0x0e48b4ffd05b3cc3ull << 0x1.cdf781b57b918p-2;
    Drive delay;
    delay.delayCycles = 2;
    QTest::newRow("delay") << delay << Gains{} << 5ull << 2e-6 << -120 << 1000
                           << 0xa7e32e66df76d499ull << -0x1.89744122884acp-2;
    Gains wild;
    wild.p = 1e6;
    wild.maxOutput = 1e9;
    wild.faultLimit = 1e18;
    QTest::newRow("speed limit") << Drive{} << wild << 1ull << 2e-6 << 100 << 50
                                 << 0x524eed32bd9fc252ull << 0x1.6800000037fe4p+6;
    Drive x2;
    x2.encoderLines = 1000;
    x2.viscousNmPerRadPerS = 0;
    x2.coulombNm = 1e-4;
    Gains slow;
    slow.encoderMode = 0;
    slow.ticks = 7;
    slow.deadband = 0;
    QTest::newRow("x2, 7 ticks, no viscous") << x2 << slow << 9ull << 1e-5 << 300 << 1000
                                             << 0x59bc1842a88907dbull << 0x1.e3316fa6f5c9fp-1;
}

// Without the new mechanics every number is the one the simulator always computed.
void TestSim::rigidDriveUnchanged()
{
    QFETCH(Drive, drive);
    QFETCH(Gains, gains);
    QFETCH(qulonglong, seed);
    QFETCH(double, noise);
    QFETCH(int, step);
    QFETCH(int, cycles);
    QFETCH(qulonglong, hash);
    QFETCH(double, angle);
    ServoModel m(seed, noise, drive);
    m.gains = gains;
    m.step(step);
    uint64_t h = 0xcbf29ce484222325ull;
    // One servo cycle per round, with the angle mixed in before the output. Both the order and the
    // number of cycles are part of the recorded hash.
    for (int k = 0; k < cycles; ++k) {
        m.advance(m.gains.ticks);
        h = mixBits(mixBits(h, m.angle()), m.output());
    }
    // The angle goes first because its failure shows how far off the run is, though QCOMPARE lets
    // a tiny relative difference pass. The hash is exact and covers every cycle, but can say no
    // more than that something differs.
    QCOMPARE(m.angle(), angle);
    QCOMPARE(qulonglong(h), hash);
    QCOMPARE(m.loadAngle(), m.angle());
}

void TestSim::options_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("field"); // accepted: the Drive field set; empty: refused
    QTest::addColumn<double>("value");  // ... to this value
    QTest::addColumn<QString>("why");   // refused: the start of the message (empty: usage only)

    // An accepted row names the Drive field to look at and the value it must have. The field may
    // be one that was not on the command line, as in the default stiffness row. An empty field
    // name marks a row as refused.
    const auto accept = [](const char *name, QStringList args, const char *field, double value) {
        QTest::newRow(name) << args << QString(field) << value << QString();
    };
    const auto refuse = [](const char *name, QStringList args, const char *why) {
        QTest::newRow(name) << args << QString() << 0.0 << QString(why);
    };
    accept("load torque down", {"--load-torque", "-0.0153"}, "loadTorqueNm", -0.0153);
    accept("load torque up", {"--load-torque", "2e-2"}, "loadTorqueNm", 0.02);
    accept("backlash", {"--backlash", "0.0126"}, "backlashRad", 0.0126);
    accept("no backlash", {"--backlash", "0"}, "backlashRad", 0);
    // A turn is about 6.2832 rad, so 6.283 is just inside the limit and the 7 in the refused rows
    // is beyond it.
    accept("backlash of a turn", {"--backlash", "6.283"}, "backlashRad", 6.283);
    accept("load inertia", {"--load-inertia", "1e-5"}, "loadInertiaKgM2", 1e-5);
    accept("rigid load inertia", {"--load-inertia", "0"}, "loadInertiaKgM2", 0);
    accept("stiffness", {"--load-inertia", "1e-5", "--coupling-stiffness", "0.71"},
           "couplingStiffnessNmPerRad", 0.71);
    // Play alone is enough to make motor and load two bodies, so the coupling options are accepted
    // without a load inertia. With neither, or with an inertia of 0, the load is rigid and the
    // same options are refused.
    accept("damping with backlash", {"--backlash", "0.01", "--coupling-damping", "0"},
           "couplingDampingNmsPerRad", 0);
    accept("default stiffness", {"--load-inertia", "1e-5"}, "couplingStiffnessNmPerRad",
           Drive::DefaultCouplingStiffness);
    accept("motor inertia beside a load", {"--inertia", "1e-5", "--load-inertia", "3e-5"},
           "inertiaKgM2", 1e-5);

    refuse("load torque not a number", {"--load-torque", "down"},
           "--load-torque 'down': expected a number");
    refuse("load torque infinite", {"--load-torque", "inf"}, "--load-torque 'inf'");
    refuse("load torque overflowing", {"--load-torque", "-1e999"}, "--load-torque '-1e999'");
    refuse("load torque without value", {"--load-torque"}, "");
    refuse("backlash negative", {"--backlash", "-0.001"}, "--backlash '-0.001': expected");
    refuse("backlash beyond a turn", {"--backlash", "7"}, "--backlash '7'");
    refuse("backlash nan", {"--backlash", "nan"}, "--backlash 'nan'");
    refuse("load inertia negative", {"--load-inertia", "-1e-5"}, "--load-inertia '-1e-5'");
    refuse("load inertia trailing text", {"--load-inertia", "1e-5kg"}, "--load-inertia '1e-5kg'");
    refuse("stiffness zero", {"--load-inertia", "1e-5", "--coupling-stiffness", "0"},
           "--coupling-stiffness '0': expected a positive number");
    refuse("stiffness beyond range", {"--load-inertia", "1e-5", "--coupling-stiffness", "2e9"},
           "--coupling-stiffness '2e9'");
    refuse("damping negative", {"--backlash", "0.01", "--coupling-damping", "-1"},
           "--coupling-damping '-1'");
    refuse("damping beyond range", {"--backlash", "0.01", "--coupling-damping", "1e7"},
           "--coupling-damping '1e7'");
    refuse("coupling with nothing to couple", {"--coupling-stiffness", "5"},
           "--coupling-stiffness and --coupling-damping join motor and load");
    refuse("damping of a rigid load", {"--load-inertia", "0", "--coupling-damping", "1"},
           "--coupling-stiffness and --coupling-damping join motor and load");
    refuse("noise infinite", {"--noise", "inf"}, "");
}

void TestSim::options()
{
    QFETCH(QStringList, args);
    QFETCH(QString, field);
    QFETCH(double, value);
    QFETCH(QString, why);
    std::vector<std::string> list;
    for (const QString &a : args)
        list.push_back(a.toStdString());
    Options o;
    std::string message;
    const ParseOutcome outcome = parseOptions(list, o, message);
    if (field.isEmpty()) {
        QCOMPARE(int(outcome), int(ParseOutcome::Refused));
        // Every string starts with an empty one, so startsWith alone would accept any message in
        // the rows that expect usage only. The second half makes the message empty exactly when
        // the row says so.
        QVERIFY2(QString::fromStdString(message).startsWith(why) && why.isEmpty() == message.empty(),
                 message.c_str());
        return;
    }
    QVERIFY2(outcome == ParseOutcome::Run, message.c_str());
    const std::map<QString, double> fields{
        {"inertiaKgM2", o.drive.inertiaKgM2},
        {"loadTorqueNm", o.drive.loadTorqueNm},
        {"backlashRad", o.drive.backlashRad},
        {"loadInertiaKgM2", o.drive.loadInertiaKgM2},
        {"couplingStiffnessNmPerRad", o.drive.couplingStiffnessNmPerRad},
        {"couplingDampingNmsPerRad", o.drive.couplingDampingNmsPerRad},
    };
    // A misspelt field name in a row fails here with a plain message; map::at would throw instead.
    QVERIFY(fields.count(field));
    QCOMPARE(fields.at(field), value);
    QVERIFY(o.drive.validate().empty());
}

// As the program: a message naming the option and the value, the usage, exit status 2.
void TestSim::refusedOptionExitsWithUsage()
{
    QProcess sim;
    sim.start(QStringLiteral(VELMOR_SIM), {"--backlash", "-1"});
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 2);
    const QByteArray err = sim.readAllStandardError();
    QVERIFY2(err.startsWith("velmor-sim: --backlash '-1': expected a number of radians"), err);
    QVERIFY(err.contains("\nUsage: velmor-sim"));
    // All text about a refused option goes to standard error. Standard output is where the program
    // prints its port name in normal use, so a caller reading it must not find anything else
    // there. Help that was asked for does go to standard output, with status 0.
    QVERIFY(sim.readAllStandardOutput().isEmpty());

    sim.start(QStringLiteral(VELMOR_SIM), {"--help"});
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 0);
    const QByteArray help = sim.readAllStandardOutput();
    for (const char *option : {"--load-torque NM", "--backlash RAD", "--load-inertia KGM2",
                               "--coupling-stiffness NM_PER_RAD", "--coupling-damping NMS_PER_RAD"})
        QVERIFY2(help.contains(option), option);
    QVERIFY(help.contains("2*pi/2000 = 0.00314 rad"));
}

void TestSim::invalidMechanicsFallBackToRigid_data()
{
    QTest::addColumn<Drive>("drive");
    const auto row = [](const char *name, double Drive::*field, double value) {
        // Two bodies under a load, but for the one bad value.
        Drive d;
        d.loadInertiaKgM2 = 1e-5;
        d.loadTorqueNm = -0.01;
        // Set last, because some rows spoil the load inertia or the load torque that the lines
        // above have just filled in.
        d.*field = value;
        QTest::newRow(name) << d;
    };
    row("load torque nan", &Drive::loadTorqueNm, std::nan(""));
    row("load torque infinite", &Drive::loadTorqueNm, HUGE_VAL);
    row("backlash negative", &Drive::backlashRad, -1e-3);
    row("backlash beyond a turn", &Drive::backlashRad, 7);
    row("load inertia negative", &Drive::loadInertiaKgM2, -1e-5);
    row("load inertia infinite", &Drive::loadInertiaKgM2, HUGE_VAL);
    row("stiffness zero", &Drive::couplingStiffnessNmPerRad, 0);
    row("stiffness beyond range", &Drive::couplingStiffnessNmPerRad, 1e10);
    row("damping negative", &Drive::couplingDampingNmsPerRad, -1);
    row("damping nan", &Drive::couplingDampingNmsPerRad, std::nan(""));
}

void TestSim::invalidMechanicsFallBackToRigid()
{
    QFETCH(Drive, drive);
    QVERIFY(!drive.validate().empty());
    ServoModel m(1, 0.0, drive);
    // One bad value discards the whole drive, not just that field. The load inertia of 1e-5 and
    // the torque of -0.01 are valid in most rows, yet the model must end up with one body and no
    // load.
    QVERIFY(!m.drive().twoBodies());
    QCOMPARE(m.drive().loadTorqueNm, 0.0);
    m.step(100);
    m.advance(OneSecond / 10);
    QVERIFY(std::isfinite(m.angle()));
}

void TestSim::loadTorqueSagsHeldAxis_data()
{
    QTest::addColumn<Drive>("drive");
    QTest::addColumn<double>("p");
    QTest::addColumn<int>("step");
    // This is -0.0153 N*m, or 30.6 units at 0.0005 N*m each. The expected error is therefore 30.6
    // counts at P 1, 15.3 at P 2 and 61.2 at P 0.5. Its sign follows the load and not the step, so
    // it stays positive in the row that steps down.
    const double load = -0.12 * FullTorque; // 30.6 output units
    Drive rigid;
    rigid.loadTorqueNm = load;
    QTest::newRow("rigid, down") << rigid << 1.0 << 100;
    QTest::newRow("rigid, down, stepping down") << rigid << 2.0 << -100;
    Drive up = rigid;
    up.loadTorqueNm = -load;
    QTest::newRow("rigid, up") << up << 1.0 << 100;
    Drive twoBodies = rigid;
    twoBodies.loadInertiaKgM2 = 1e-5;
    twoBodies.inertiaKgM2 = 1e-5;
    QTest::newRow("load on a coupling") << twoBodies << 1.0 << 100;
    Drive play = rigid;
    play.backlashRad = 4 * Count;
    QTest::newRow("with play") << play << 0.5 << 100;
}

// P alone holds a load torque with a standing error of load / P counts, the axis sagging the
// way the load pulls.
void TestSim::loadTorqueSagsHeldAxis()
{
    QFETCH(Drive, drive);
    QFETCH(double, p);
    QFETCH(int, step);
    ServoModel m(1, 0.0, drive);
    m.gains.p = p;
    m.step(step);
    m.advance(OneSecond);
    double sum = 0;
    const int n = 200;
    // The error is a whole number of counts and may flicker between neighbours, so one reading
    // cannot be held against 30.6. After a second to settle, the mean of 200 cycles can, to within
    // 1.5 counts.
    for (int k = 0; k < n; ++k) {
        m.advance(m.gains.ticks);
        sum += double(m.error());
    }
    const double units = -drive.loadTorqueNm / (drive.torqueConstantNmPerA * drive.ampsPerOutputUnit);
    const double expected = units / p;
    QVERIFY2(std::abs(sum / n - expected) <= 1.5,
             qPrintable(QStringLiteral("error %1, load / P %2").arg(sum / n).arg(expected)));
    QVERIFY(!m.fault());
}

void TestSim::loadRestsOnOneFlank_data()
{
    QTest::addColumn<double>("load");
    QTest::newRow("pulled down") << -0.0153;
    QTest::newRow("pulled up") << 0.0153;
}

// The load hangs on the motor by one flank of the play: the twist is half the play plus the
// coupling's give under the load, against the load's pull.
void TestSim::loadRestsOnOneFlank()
{
    QFETCH(double, load);
    Drive drive;
    drive.loadTorqueNm = load;
    drive.backlashRad = 10 * Count;
    ServoModel m(1, 0.0, drive);
    m.step(50);
    m.advance(OneSecond);
    const double twist = m.angle() - m.loadAngle();
    // A load pulling down (negative) lags behind the motor, so the twist is positive: half of 10
    // counts, about 0.0157 rad, plus 0.0153 divided by the stiffness. The tolerance of 5% of the
    // play is half a count.
    const double expected = -std::copysign(drive.backlashRad / 2, load) -
                            load / drive.couplingStiffnessNmPerRad;
    QVERIFY2(std::abs(twist - expected) < 0.05 * drive.backlashRad,
             qPrintable(QStringLiteral("twist %1 rad, expected %2").arg(twist).arg(expected)));
}

void TestSim::motorCrossesPlayAlone_data()
{
    QTest::addColumn<int>("step");
    QTest::addColumn<bool>("loadMoves");
    // 16 counts of play, centred: 8 counts each way before the motor touches the load.
    QTest::newRow("within the play") << 4 << false;
    QTest::newRow("backwards within the play") << -4 << false;
    QTest::newRow("beyond the play") << 30 << true;
}

// The encoder is on the motor: within the play the motor moves and the load does not.
void TestSim::motorCrossesPlayAlone()
{
    QFETCH(int, step);
    QFETCH(bool, loadMoves);
    Drive drive;
    drive.backlashRad = 16 * Count;
    ServoModel m(1, 0.0, drive);
    // The steps within the play are 4 counts, small enough for a deadband to swallow part of them.
    // Without one, the motor has to come within a count of its target.
    m.gains.deadband = 0;
    m.step(step);
    m.advance(OneSecond / 2);
    QVERIFY2(std::llabs(m.error()) <= 1, qPrintable(QString::number(m.error())));
    // Exact on purpose: a load that was not touched has had no torque on it and must still be at
    // precisely 0, not merely close.
    QCOMPARE(m.loadAngle() != 0, loadMoves);
    if (loadMoves)
        QVERIFY(std::abs(m.angle() - m.loadAngle()) <= drive.backlashRad / 2 + 1e-6);
}

void TestSim::couplingRingsAtItsMode_data()
{
    QTest::addColumn<double>("motorInertia");
    QTest::addColumn<double>("loadInertia");
    QTest::addColumn<double>("stiffness");
    QTest::addColumn<double>("damping");
    // Two inertias of 1e-5 in series make 5e-6, so the mode is sqrt(0.71 / 5e-6), about 377 rad/s
    // or 60 Hz, and the damping ratio is 2.4e-4 / (2 * sqrt(0.71 * 5e-6)), about 0.064. The second
    // row comes to 150 Hz and 0.14, the undamped one to about 87 Hz.
    QTest::newRow("60 Hz, lightly damped") << 1e-5 << 1e-5 << 0.71 << 2.4e-4;
    QTest::newRow("heavy load, 150 Hz") << 5e-6 << 4e-5 << 3.95 << 1.2e-3;
    QTest::newRow("undamped") << 1e-5 << 2e-5 << 2.0 << 0.0;
}

// After a kick of one cycle the twist rings at the coupling's mode, sqrt(k / J) with J the
// two inertias in series, and dies away at its damping ratio c / (2 sqrt(k J)).
void TestSim::couplingRingsAtItsMode()
{
    QFETCH(double, motorInertia);
    QFETCH(double, loadInertia);
    QFETCH(double, stiffness);
    QFETCH(double, damping);
    Drive drive;
    drive.inertiaKgM2 = motorInertia;
    drive.loadInertiaKgM2 = loadInertia;
    drive.couplingStiffnessNmPerRad = stiffness;
    drive.couplingDampingNmsPerRad = damping;
    // The motor's own viscous friction would damp the ringing as well. With it at zero, the
    // coupling is the one source of damping the expected ratio has to cover.
    drive.viscousNmPerRadPerS = 0;
    ServoModel m(1, 0.0, drive);
    // Feed-forward alone: one cycle of output at the step, nothing after it.
    m.gains.p = m.gains.d = 0;
    m.gains.ff0 = 2;
    m.step(100);
    std::vector<double> twist;
    for (int k = 0; k < OneSecond / 10; ++k) {
        m.advance(1);
        twist.push_back(m.angle() - m.loadAngle());
    }
    std::vector<size_t> peaks;
    // The search starts at tick 20 to pass over the start of the kick. A peak must be no lower
    // than the sample before it and higher than the one after, so a flat top of equal samples
    // counts once, at its end.
    for (size_t k = 20; k + 1 < twist.size(); ++k)
        if (twist[k] > 0 && twist[k] >= twist[k - 1] && twist[k] > twist[k + 1])
            peaks.push_back(k);
    QVERIFY(peaks.size() >= 4);
    // Two full periods lie between the second and the fourth peak, which explains the factor 2 in
    // the frequency and the halving of the logarithm. Damping lowers the ringing slightly below
    // the undamped mode, by about 1% at a ratio of 0.14, well inside the 3% allowed.
    const size_t a = peaks[1], b = peaks[3];
    const double hz = 2 * Physics::TickRateHz / double(b - a);
    const double series = motorInertia * loadInertia / (motorInertia + loadInertia);
    const double modeHz = std::sqrt(stiffness / series) / (2 * M_PI);
    QVERIFY2(std::abs(hz - modeHz) < 0.03 * modeHz,
             qPrintable(QStringLiteral("rings at %1 Hz, mode %2 Hz").arg(hz).arg(modeHz)));
    const double decrement = std::log(twist[a] / twist[b]) / 2;
    const double zeta = decrement / std::sqrt(4 * M_PI * M_PI + decrement * decrement);
    const double expected = damping / (2 * std::sqrt(stiffness * series));
    // The implicit steps add a little damping of their own.
    QVERIFY2(zeta >= expected - 0.002 && zeta <= expected + 0.008,
             qPrintable(QStringLiteral("damping ratio %1, expected %2").arg(zeta).arg(expected)));
}

void TestSim::extremeMechanicsStayFinite_data()
{
    QTest::addColumn<Drive>("drive");
    Drive stiff;
    // The commands in the test allow an output of 1e300 units, a torque of 5e296 N*m. Dividing
    // that by an inertia of 1e-300 goes far beyond the largest double, about 1.8e308, so the model
    // has to keep such values bounded on the way.
    stiff.inertiaKgM2 = 1e-300;
    stiff.loadInertiaKgM2 = 1e-300;
    stiff.couplingStiffnessNmPerRad = Drive::MaxCouplingStiffness;
    stiff.couplingDampingNmsPerRad = Drive::MaxCouplingDamping;
    QTest::newRow("stiffest coupling, no inertia") << stiff;
    Drive soft;
    soft.loadInertiaKgM2 = 1e300;
    soft.couplingStiffnessNmPerRad = 1e-300;
    soft.couplingDampingNmsPerRad = 0;
    soft.backlashRad = Drive::MaxBacklashRad;
    soft.coulombNm = 1e300;
    QTest::newRow("softest coupling, widest play, stuck") << soft;
    Drive heavy;
    heavy.loadTorqueNm = -1e300;
    heavy.backlashRad = 1e-3;
    QTest::newRow("huge load torque") << heavy;
    Drive rigid;
    rigid.loadTorqueNm = 1e300;
    QTest::newRow("huge load torque, rigid") << rigid;
}

// Numbers at the ends of every range: no infinities or NaN, positions stay within the model.
void TestSim::extremeMechanicsStayFinite()
{
    QFETCH(Drive, drive);
    // These drives must count as valid. Otherwise the model would fall back to the default drive
    // and the test would pass without trying the extremes.
    QVERIFY(drive.validate().empty());
    ServoModel m(1, 1e-3, drive);
    SimProtocol sim(m);
    sim.feed("m1e300\rp-1e300\rd1e300\rf1e300\r");
    sim.feed("r1c2147483647ok\r\n");
    sim.advance(OneSecond / 10);
    QVERIFY(std::isfinite(m.angle()));
    QVERIFY(std::isfinite(m.loadAngle()));
    QVERIFY(std::llabs(m.error()) <= 2 * PositionLimit);
    QVERIFY(sim.feed("h\r").rfind("e:", 0) == 0);
}

// Simulated time stands still between commands and moves by the same amount at each.
void TestSim::stepsClockMovesPerCommand()
{
    ServoModel m;
    SimProtocol sim(m);
    sim.useStepsClock();
    const uint64_t perCommand = uint64_t(SimProtocol::TicksPerCommand / m.gains.ticks);
    QCOMPARE(sim.feed("h\r").substr(0, 4), std::string("e:0\r"));
    QCOMPARE(m.cycles(), perCommand);
    // Two commands, one of them refused: time moves for a bad command just as for a good one,
    // which makes three with the poll before.
    sim.feed("p2\rbad\r");
    QCOMPARE(m.cycles(), 3 * perCommand);
    // With no test running there is nothing to read, so asking for samples must not move time
    // either.
    QCOMPARE(sim.runTest(1000), std::string());
    QCOMPARE(m.cycles(), 3 * perCommand);
    QCOMPARE(m.gains.p, 2.0);
}

// A test runs only as its samples are taken, and gives the same samples in whatever pieces
// they are taken.
void TestSim::stepsClockRunsTestAsRead()
{
    ServoModel whole, pieces;
    SimProtocol a(whole), b(pieces);
    for (SimProtocol *sim : {&a, &b}) {
        sim->useStepsClock();
        QCOMPARE(sim->feed("r2c100ok\r\n"), std::string());
        QVERIFY(sim->testRunning());
    }
    // Taken after the command, so it holds whatever time the command itself used. Both models
    // received the same command, so one reading serves for both.
    const uint64_t started = whole.cycles();
    // One sample needs two cycles at prediv 2.
    const std::string first = b.runTest(1);
    QCOMPARE(count(first, "e:"), 1);
    QCOMPARE(pieces.cycles(), started + 2);
    std::string stream = first;
    // The sizes asked for run 1, 4, 13, 40, 121, 364, 393 and so on, between 1 and 700, so the
    // stream is cut at irregular places. A request is met in whole samples: asking for 1 byte
    // above returned a complete one.
    for (size_t bytes = 1; b.testRunning(); bytes = bytes * 3 % 700 + 1)
        stream += b.runTest(bytes);
    QCOMPARE(stream, a.runTest(size_t(1) << 30));
    QCOMPARE(count(stream, "e:"), SimProtocol::TestWindowCycles / 2);
    QVERIFY(stream.compare(stream.size() - 6, 6, "END\r\r\n") == 0);
    QCOMPARE(whole.cycles(), started + SimProtocol::TestWindowCycles);
    QCOMPARE(b.runTest(1000), std::string());
}

namespace {

// What velmor-sim answers to a fixed exchange over its pseudo-terminal. pauseMs > 0: a slow
// peer that waits before each command and reads the test's samples in small bites.
QByteArray transcript(const QStringList &options, int pauseMs)
{
    QProcess sim;
    sim.start(QStringLiteral(VELMOR_SIM), options);
    if (!sim.waitForStarted(5000))
        return "not started";
    // The program prints the path of its pseudo-terminal as its first line. If none comes within 5
    // seconds, the line read is empty, open() fails and the result is "no port".
    while (!sim.canReadLine() && sim.waitForReadyRead(5000)) {
    }
    const QByteArray port = sim.readLine().trimmed();
    const int fd = ::open(port.constData(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "no port";
    termios tio{};
    tcgetattr(fd, &tio);
    // Raw mode is needed for a byte-exact transcript. In its usual mode a terminal echoes input,
    // turns carriage returns into line feeds and holds text back until a line is complete.
    cfmakeraw(&tio);
    tcsetattr(fd, TCSANOW, &tio);
    QByteArray all;
    // Sends one command and reads until the text received ends with the given terminator, so the
    // next command goes out only after the whole reply is in. Silence for 10 seconds, a closed
    // port or a short write gives false, and && then skips the remaining commands.
    const auto exchange = [&](const QByteArray &command, const QByteArray &end) {
        if (pauseMs > 0)
            QThread::msleep(ulong(pauseMs));
        if (::write(fd, command.constData(), size_t(command.size())) != command.size())
            return false;
        QByteArray got;
        char buf[4096];
        while (!got.endsWith(end)) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return false;
            const ssize_t n = ::read(fd, buf, pauseMs > 0 ? 64 : sizeof buf);
            if (n <= 0)
                return false;
            got.append(buf, n);
            if (pauseMs > 0)
                QThread::usleep(500);
        }
        all += got;
        return true;
    };
    const bool done = exchange("p1.5\r", ">\r\r\n") && exchange("h\r", ">\r\r\n") &&
                      exchange("r1c200ok\r\n", "END\r\r\n") && exchange("h\r", ">\r\r\n") &&
                      exchange("d8\r", ">\r\r\n") && exchange("r1c-200ok\r\n", "END\r\r\n") &&
                      exchange("h\r", ">\r\r\n");
    ::close(fd);
    sim.terminate();
    sim.waitForFinished(5000);
    // A broken exchange is returned as text with the last 200 bytes, so the failed check in the
    // caller shows where it stopped.
    return done ? all : "cut off: " + all.right(200);
}

} // namespace

void TestSim::stepsClockRepeatsItself_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::newRow("default drive") << QStringList{};
    QTest::newRow("compliant drive with play")
        << QStringList{"--load-inertia", "1e-5", "--coupling-stiffness", "0.71", "--backlash",
                       "0.01", "--load-torque", "-0.01"};
}

// Over the port: the same commands give the same bytes, however long the peer takes between
// them and to read the samples.
void TestSim::stepsClockRepeatsItself()
{
    QFETCH(QStringList, options);
    // The seed is fixed as well as the clock, because the two runs are separate processes and must
    // draw the same noise.
    options << "--clock" << "steps" << "--seed" << "3";
    const QByteArray brisk = transcript(options, 0);
    const QByteArray slow = transcript(options, 40);
    // Checked before the two runs are compared, since two exchanges that failed in the same way
    // would also be equal.
    QVERIFY2(brisk.count("END\r\r\n") == 2, brisk.right(200).constData());
    // Both tests sample every cycle (r1), which gives a full window of samples each, and the three
    // h polls add one "e:" apiece.
    QCOMPARE(brisk.count("e:"), 2 * SimProtocol::TestWindowCycles + 3);
    QCOMPARE(slow, brisk);
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The class with
// Q_OBJECT is declared in this source file and not in a header, so its moc output has to be
// included here, after the class.
QTEST_GUILESS_MAIN(TestSim)
#include "tst_sim.moc"
