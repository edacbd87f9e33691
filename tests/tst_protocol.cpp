/*
 * Pins down the text side of a serial link to a servo controller: turning typed boxes into
 * commands, splitting and reading what comes back, and checking the port and test settings. Most
 * checks are tables, where a slot ending in _data gives rows of input and expected result and its
 * partner runs the functions under test on each row. Inputs go in as text, bytes or plain numbers,
 * and no port is opened. Refused input has to end in a stated fallback, so many rows expect a
 * default such as -1, -99 or 0. One check feeds random bytes to the reply readers and tests rules
 * that must hold for any input.
 */
#include "serial/blockserial.h"
#include "serial/connection.h"
#include "serial/convert.h"
#include "serial/protocol.h"

#include <QtTest>
#include <cmath>
#include <random>

using namespace velmor;

// Lets a table column hold a whole list of lines; lineSplitting and replyBody fetch theirs this
// way.
Q_DECLARE_METATYPE(QList<QByteArray>)

class TestProtocol : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs the slots in the order declared here, calling a _data slot before its partner;
    // it pairs them by name, so both must be renamed together.
    void portOpenAdvice_data();
    void portOpenAdvice();
    void integerConversion_data();
    void integerConversion();
    void decimalConversion_data();
    void decimalConversion();
    void fixedPoint_data();
    void fixedPoint();
    void groupingCharacter_data();
    void groupingCharacter();
    void regionalConversion_data();
    void regionalConversion();
    void parameterCommands_data();
    void parameterCommands();
    void emptyBoxesGiveZeroCommands();
    void lineSplitting_data();
    void lineSplitting();
    void replyBody_data();
    void replyBody();
    void settingsLine_data();
    void settingsLine();
    void pollReply_data();
    void pollReply();
    void sampleLine_data();
    void sampleLine();
    void consoleLines_data();
    void consoleLines();
    void lineSettings_data();
    void lineSettings();
    void connectedLineKeepsTexts();
    void systemPorts();
    void portNames_data();
    void portNames();
    void testInputs_data();
    void testInputs();
    void testCommandAndAlternation();
    void randomRepliesKeepInvariants();
    void pollInterval_data();
    void pollInterval();
};

// -1 is the fallback passed by integerConversion(), so in this table it means refused. A text that
// really reads -1 would look the same and is not among the rows.
void TestProtocol::integerConversion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::newRow("plain") << "12" << 12;
    QTest::newRow("leading blanks and tab") << " \t-7" << -7;
    QTest::newRow("plus sign") << "+5" << 5;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("sign only") << "-" << -1;
    // Blanks are skipped in front but not behind, unlike in the decimal conversion, which takes
    // them on both sides.
    QTest::newRow("trailing blank") << "12 " << -1;
    QTest::newRow("fraction") << "12.0" << -1;
    QTest::newRow("trailing letter") << "12a" << -1;
    QTest::newRow("hex prefix") << "0x10" << -1;
    QTest::newRow("pascal hex") << "$10" << -1;
    QTest::newRow("max") << "2147483647" << 2147483647;
    QTest::newRow("min") << "-2147483648" << int(-2147483648LL);
    QTest::newRow("above max") << "2147483648" << -1;
    QTest::newRow("below min") << "-2147483649" << -1;
    QTest::newRow("huge") << "99999999999999999999999" << -1;
    QTest::newRow("leading zeros") << "007" << 7;
}

void TestProtocol::integerConversion()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QCOMPARE(toIntDef(text, -1), expected);
}

void TestProtocol::decimalConversion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("expected");
    QTest::newRow("integer") << "40" << 40.0;
    QTest::newRow("fraction") << "250.5" << 250.5;
    QTest::newRow("blanks around") << "  1.25 " << 1.25;
    QTest::newRow("negative") << "-40" << -40.0;
    QTest::newRow("exponent") << "1.5e3" << 1500.0;
    QTest::newRow("negative exponent") << "25E-1" << 2.5;
    QTest::newRow("leading point") << ".5" << 0.5;
    QTest::newRow("trailing point") << "5." << 5.0;
    QTest::newRow("comma") << "12,5" << -99.0;
    QTest::newRow("letters") << "abc" << -99.0;
    QTest::newRow("empty") << "" << -99.0;
    QTest::newRow("point only") << "." << -99.0;
    // strtod would read this, nan and 0x1p3 as numbers; here all three are refused.
    QTest::newRow("inf") << "inf" << -99.0;
    QTest::newRow("nan") << "nan" << -99.0;
    QTest::newRow("hex") << "0x1p3" << -99.0;
    QTest::newRow("trailing garbage") << "1.5x" << -99.0;
    QTest::newRow("blank inside") << "1 5" << -99.0;
    QTest::newRow("dangling exponent") << "1e" << -99.0;
    // Too large is refused, too small is taken as 0: the nearest double to 1e-400 is 0, while
    // 1e400 lies beyond the finite ones.
    QTest::newRow("overflow") << "1e400" << -99.0;
    QTest::newRow("underflow is zero") << "1e-400" << 0.0;
    // The exponent's digits pass the range of 64 bits, so they must not be gathered in an integer
    // that wraps round.
    QTest::newRow("huge exponent digits") << "1e99999999999999999999" << -99.0;
    // A long text moves the point further than any short exponent could.
    QTest::newRow("long fraction, large exponent")
        << ("0." + QString(200000, '0') + "1e200000") << 0.1;
    // The digits alone make 1e150000, far beyond a double, and the exponent alone is far below
    // one; both have to be combined before the range is judged. The row above does the same the
    // other way: 1e-200001 times 1e200000 is 0.1.
    QTest::newRow("long integer, very negative exponent")
        << ("1" + QString(150000, '0') + "e-150000") << 1.0;
}

void TestProtocol::decimalConversion()
{
    QFETCH(QString, text);
    QFETCH(double, expected);
    QCOMPARE(toFloatDotDef(text, QStringLiteral(","), -99.0), expected);
    // The byte overload takes no grouping character, so a comma must be refused there on its own
    // account.
    QCOMPARE(toFloatDotDef(text.toUtf8(), -99.0), text.contains(',') ? -99.0 : expected);
}

void TestProtocol::fixedPoint_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("decimals");
    QTest::addColumn<QString>("expected");
    // Ties go away from zero, not to the even digit, which would give 12 here.
    QTest::newRow("half up") << "12.5" << 0 << "13";
    QTest::newRow("half away from zero") << "-12.5" << 0 << "-13";
    // The double nearest 2.675 lies a little below it, and rounding that would give 2.67. The
    // expected 2.68 calls for rounding the decimal digits as typed.
    QTest::newRow("binary would round down") << "2.675" << 2 << "2.68";
    QTest::newRow("five decimals half") << "1.000005" << 5 << "1.00001";
    QTest::newRow("five decimals") << "0.123456" << 5 << "0.12346";
    QTest::newRow("padding") << "-1.5" << 5 << "-1.50000";
    // A result of zero carries no minus sign, whether it was rounded to zero or typed as -0.
    QTest::newRow("rounds to zero from below") << "-0.000001" << 5 << "0.00000";
    QTest::newRow("negative zero") << "-0" << 2 << "0.00";
    QTest::newRow("below half") << "0.4" << 0 << "0";
    QTest::newRow("half of a unit") << "0.5" << 0 << "1";
    QTest::newRow("carry through nines") << "9.995" << 2 << "10.00";
    QTest::newRow("exponent") << "1.5e3" << 2 << "1500.00";
    QTest::newRow("small exponent") << "5e-6" << 5 << "0.00001";
    QTest::newRow("large in full") << "1e20" << 0 << "100000000000000000000";
    QTest::newRow("leading zeros") << "000.0450" << 2 << "0.05";
}

void TestProtocol::fixedPoint()
{
    QFETCH(QString, text);
    QFETCH(int, decimals);
    QFETCH(QString, expected);
    const auto parsed = parseDecimalDot(text, QStringLiteral(","));
    QVERIFY(parsed);
    QCOMPARE(formatFixed(*parsed, decimals), expected);
}

// A refused text still yields a command, p with 0.00000, which is what the rows expect when a
// comma or the grouping character is in the box.
void TestProtocol::groupingCharacter_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("expected");
    QTest::newRow("comma grouping, decimal comma") << "1,5"
                                                   << ","
                                                   << "p0.00000";
    QTest::newRow("point grouping, decimal comma") << "1,5"
                                                   << "."
                                                   << "p0.00000";
    QTest::newRow("point grouping, point text") << "1.5"
                                                << "."
                                                << "p1.50000";
    // When the blank is the grouping character, a trailing one is no longer padding and spoils the
    // number; the next row takes the same text under comma grouping.
    QTest::newRow("blank grouping, trailing blank") << "1.5 "
                                                    << " "
                                                    << "p0.00000";
    QTest::newRow("comma grouping, trailing blank") << "1.5 "
                                                    << ","
                                                    << "p1.50000";
    // U+202F takes three bytes in UTF-8, so the grouping character can be more than a single char.
    // The escape ends after four hex digits, leaving 000 as text.
    QTest::newRow("narrow no-break grouping") << "1\u202F000"
                                              << "\u202F"
                                              << "p0.00000";
}

void TestProtocol::groupingCharacter()
{
    QFETCH(QString, text);
    QFETCH(QString, group);
    QFETCH(QString, expected);
    ParamInputs in;
    in.p = text;
    QCOMPARE(buildParameterCommands(in, group).P, expected);
}

// 0.0 is the fallback that regionalConversion() passes, so rows expecting it are refusals.
void TestProtocol::regionalConversion_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("decimal");
    QTest::addColumn<QString>("group");
    QTest::addColumn<double>("expected");
    QTest::newRow("comma locale, comma") << "1,5"
                                         << ","
                                         << "." << 1.5;
    QTest::newRow("point locale, comma") << "1,5"
                                         << "."
                                         << "," << 0.0;
    QTest::newRow("comma locale, point") << "1.5"
                                         << ","
                                         << "\u00A0" << 0.0;
    QTest::newRow("point locale, point") << "1.5"
                                         << "."
                                         << "," << 1.5;
    // Even properly placed grouping is refused, not stripped: 1.000,5 does not become 1000.5.
    QTest::newRow("comma locale, grouped") << "1.000,5"
                                           << ","
                                           << "." << 0.0;
    QTest::newRow("blank before number") << " -2.25"
                                         << "."
                                         << "," << -2.25;
}

void TestProtocol::regionalConversion()
{
    QFETCH(QString, text);
    QFETCH(QString, decimal);
    QFETCH(QString, group);
    QFETCH(double, expected);
    QCOMPARE(toFloatRegionalDef(text.toUtf8(), decimal.toUtf8(), group.toUtf8(), 0.0), expected);
}

void TestProtocol::parameterCommands_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("P") << "p"
                       << "-1.5"
                       << "p-1.50000";
    QTest::newRow("I") << "i"
                       << "0.01"
                       << "i0.01000";
    QTest::newRow("D") << "d"
                       << "0.123456"
                       << "d0.12346";
    // The first character is the command and the rest its value: 02.00000 is command 0 with
    // 2.00000, and 10.00000 in the next row is command 1 with 0, not ten.
    QTest::newRow("FF0") << "ff0"
                         << "2"
                         << "02.00000";
    QTest::newRow("FF1 zero") << "ff1"
                              << "0"
                              << "10.00000";
    // Deadband and max fault go out as whole numbers and max output with two decimals; P, I, D and
    // the FF values get five.
    QTest::newRow("deadband half") << "b"
                                   << "12.5"
                                   << "b13";
    QTest::newRow("deadband negative half") << "b"
                                            << "-12.5"
                                            << "b-13";
    QTest::newRow("max output") << "m"
                                << "2.675"
                                << "m2.68";
    QTest::newRow("max fault") << "f"
                               << "1000.4"
                               << "f1000";
    QTest::newRow("multiplier") << "x"
                                << "12"
                                << "x12";
    // The multiplier is read as an integer, so 12.0 gives 0 and not 12.
    QTest::newRow("multiplier fraction") << "x"
                                         << "12.0"
                                         << "x0";
    QTest::newRow("multiplier letter") << "x"
                                       << "12a"
                                       << "x0";
    QTest::newRow("multiplier trailing blank") << "x"
                                               << "12 "
                                               << "x0";
    QTest::newRow("multiplier out of range") << "x"
                                             << "4294967296"
                                             << "x0";
    QTest::newRow("ticks negative") << "t"
                                    << "-3"
                                    << "t-3";
    QTest::newRow("P trailing blank") << "p"
                                      << "1.5 "
                                      << "p1.50000";
    QTest::newRow("P large written in full") << "p"
                                             << "1e12"
                                             << "p1000000000000.00000";
}

void TestProtocol::parameterCommands()
{
    QFETCH(QString, field);
    QFETCH(QString, text);
    QFETCH(QString, expected);
    ParamInputs in;
    // Ticks is the fallthrough, standing for "t"; a row for a new box needs its own branch here,
    // or its text lands in ticks.
    QString *target = field == "p"     ? &in.p
                      : field == "i"   ? &in.i
                      : field == "d"   ? &in.d
                      : field == "ff0" ? &in.ff0
                      : field == "ff1" ? &in.ff1
                      : field == "b"   ? &in.deadband
                      : field == "m"   ? &in.maxOutput
                      : field == "f"   ? &in.maxFault
                      : field == "x"   ? &in.multiplier
                                       : &in.ticks;
    *target = text;
    // inSendOrder() lists the whole set of commands, with the untouched boxes at 0; a row looks
    // for its own among them.
    const QStringList commands = buildParameterCommands(in, QStringLiteral(",")).inSendOrder();
    QVERIFY2(commands.contains(expected), qPrintable(commands.join(' ')));
}

void TestProtocol::emptyBoxesGiveZeroCommands()
{
    ParamInputs in;
    // Comparing the full list fixes the order of sending as well as the texts: eleven commands,
    // for ten boxes and the x2 mark.
    QCOMPARE(buildParameterCommands(in, QStringLiteral(",")).inSendOrder(),
             QStringList({"p0.00000", "i0.00000", "d0.00000", "00.00000", "10.00000", "b0", "m0.00",
                          "f0", "x0", "t0", "n1"}));
    // The flag is inverted on the wire: checked sends n0, unchecked n1.
    in.x2Checked = true;
    QCOMPARE(buildParameterCommands(in, QStringLiteral(",")).E, QStringLiteral("n0"));
}

void TestProtocol::lineSplitting_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QList<QByteArray>>("lines");
    QTest::newRow("empty") << QByteArray() << QList<QByteArray>{};
    QTest::newRow("no break") << QByteArray("ab") << QList<QByteArray>{"ab"};
    QTest::newRow("trailing break adds no line") << QByteArray("ab\n") << QList<QByteArray>{"ab"};
    // CR followed by LF counts once, but LF followed by CR counts twice and leaves an empty line
    // between, as the row two below shows.
    QTest::newRow("CR LF is one break") << QByteArray("a\r\nb") << QList<QByteArray>{"a", "b"};
    QTest::newRow("lone CR") << QByteArray("a\rb") << QList<QByteArray>{"a", "b"};
    QTest::newRow("LF CR is two breaks") << QByteArray("a\n\rb") << QList<QByteArray>{"a", "", "b"};
    // A break ends a line, so a lone one yields one empty line while an empty text yields none.
    QTest::newRow("break alone") << QByteArray("\r\n") << QList<QByteArray>{""};
}

void TestProtocol::lineSplitting()
{
    QFETCH(QByteArray, text);
    QFETCH(QList<QByteArray>, lines);
    QCOMPARE(splitLines(text), lines);
}

void TestProtocol::replyBody_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<QList<QByteArray>>("lines");
    // The prompt '>' ends a reply; it is not part of the last line, and what follows it is
    // dropped.
    QTest::newRow("lone CRs then prompt") << QByteArray("a\rb\r>") << QList<QByteArray>{"a", "b"};
    QTest::newRow("text after prompt ignored") << QByteArray("x>y") << QList<QByteArray>{"x"};
    QTest::newRow("no prompt: whole buffer") << QByteArray("a\nb") << QList<QByteArray>{"a", "b"};
    QTest::newRow("prompt first") << QByteArray(">e:1\r") << QList<QByteArray>{};
    QTest::newRow("run together") << QByteArray("(P) = 1(I) = 2")
                                  << QList<QByteArray>{"(P) = 1(I) = 2"};
}

void TestProtocol::replyBody()
{
    QFETCH(QByteArray, buffer);
    QFETCH(QList<QByteArray>, lines);
    QCOMPARE(replyBodyLines(buffer), lines);
}

void TestProtocol::settingsLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("key"); // -1: not a settings line
    QTest::addColumn<QByteArray>("value");
    const int none = -1;
    // Blanks round the line and the value are trimmed, and the key matches in either case.
    QTest::newRow("P any case, blanks")
        << QByteArray("  (P)roportional = 1.25 ") << int(SettingKey::P) << QByteArray("1.25");
    QTest::newRow("P must begin the line") << QByteArray("Gain (P) = 3") << none << QByteArray();
    // (P) counts just at the start of the line. Here it stands after x, so the search goes on and
    // finds FF(1).
    QTest::newRow("P not at start, later key matches")
        << QByteArray("x (p) FF(1) = 3") << int(SettingKey::FF1) << QByteArray("3");
    QTest::newRow("P wins over FF1")
        << QByteArray("(p) ff(1) = 4") << int(SettingKey::P) << QByteArray("4");
    QTest::newRow("I") << QByteArray("(I)ntegral = 0.5") << int(SettingKey::I) << QByteArray("0.5");
    QTest::newRow("D") << QByteArray("(D)erivative = 7") << int(SettingKey::D) << QByteArray("7");
    QTest::newRow("FF0") << QByteArray("Velocity FF(0) = 0.1") << int(SettingKey::FF0)
                         << QByteArray("0.1");
    QTest::newRow("deadband") << QByteArray("Dead(b)and = 2") << int(SettingKey::Deadband)
                              << QByteArray("2");
    QTest::newRow("max output") << QByteArray("(M)ax output = 250") << int(SettingKey::MaxOutput)
                                << QByteArray("250");
    QTest::newRow("fault") << QByteArray("Max (F)ault error = 900") << int(SettingKey::MaxFault)
                           << QByteArray("900");
    QTest::newRow("multiplier") << QByteArray("(X)PC cmd multiplier = 4")
                                << int(SettingKey::Multiplier) << QByteArray("4");
    QTest::newRow("ticks") << QByteArray("(T)icks per servo cycle = 10") << int(SettingKey::Ticks)
                           << QByteArray("10");
    QTest::newRow("encoder") << QByteArray("E(n)coder mode =  0 ") << int(SettingKey::EncoderMode)
                             << QByteArray("0");
    // The deadband key is looked for in the whole line, so one on the right of '=' matches as
    // well.
    QTest::newRow("key only in value part")
        << QByteArray("gain = dead(b)and") << int(SettingKey::Deadband) << QByteArray("dead(b)and");
    QTest::newRow("key without '='") << QByteArray("(P) 1.25") << none << QByteArray();
    // The first '=' parts key and value, so a later one stays in the value; without any, as in the
    // row above, the line is no settings line.
    QTest::newRow("two '='") << QByteArray("(P) = a=b") << int(SettingKey::P) << QByteArray("a=b");
    QTest::newRow("value keeps its case")
        << QByteArray("(P) = AbC") << int(SettingKey::P) << QByteArray("AbC");
    QTest::newRow("no key") << QByteArray("speed = 3") << none << QByteArray();
    // The bytes are not valid UTF-8 and must pass through without a match; (p) is present but not
    // at the start.
    QTest::newRow("non-ASCII bytes") << QByteArray("\xff(\xc3(p) = 1") << none << QByteArray();
}

void TestProtocol::settingsLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, key);
    QFETCH(QByteArray, value);
    const auto match = matchSettingsLine(line);
    QCOMPARE(match.has_value(), key >= 0);
    if (match) {
        QCOMPARE(int(match->key), key);
        QCOMPARE(match->value, value);
    }
}

void TestProtocol::pollReply_data()
{
    QTest::addColumn<QByteArray>("buffer");
    QTest::addColumn<bool>("hasError");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("hasOutput");
    QTest::addColumn<double>("output");
    QTest::newRow("lone LF between") << QByteArray("e:12\no:3.5") << true << 12 << true << 3.5;
    QTest::newRow("upper case, blanks") << QByteArray("E: -7\r") << true << -7 << false << 0.0;
    QTest::newRow("trailing zeros") << QByteArray("o: 2.50") << false << 0 << true << 2.5;
    // The flag tells that an output line came, not that its number was readable: 2,5 gives
    // hasOutput with 0.
    QTest::newRow("comma is no number") << QByteArray("o:2,5") << false << 0 << true << 0.0;
    QTest::newRow("unknown line") << QByteArray("x:1") << false << 0 << false << 0.0;
    QTest::newRow("nothing") << QByteArray() << false << 0 << false << 0.0;
    QTest::newRow("later line wins") << QByteArray("e:1\re:2\r") << true << 2 << false << 0.0;
    QTest::newRow("text after prompt") << QByteArray("e:1>e:2") << true << 1 << false << 0.0;
    // After e: the rest is 12o:3.5, which is no integer, so the error is 0. The o: inside it is
    // not at a line start and brings no output.
    QTest::newRow("lines run together") << QByteArray("e:12o:3.5") << true << 0 << false << 0.0;
    // Eleven digits pass the int range, and the fallback 0 is taken instead of a wrapped value.
    QTest::newRow("overflowing error") << QByteArray("e:99999999999") << true << 0 << false << 0.0;
    QTest::newRow("prefix without number") << QByteArray("o:") << false << 0 << true << 0.0;
}

void TestProtocol::pollReply()
{
    QFETCH(QByteArray, buffer);
    QFETCH(bool, hasError);
    QFETCH(int, error);
    QFETCH(bool, hasOutput);
    QFETCH(double, output);
    const PollSample s = parsePollReply(buffer);
    QCOMPARE(s.hasError, hasError);
    QCOMPARE(s.error, error);
    QCOMPARE(s.hasOutput, hasOutput);
    QCOMPARE(s.output, output);
}

void TestProtocol::sampleLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("number");
    QTest::newRow("error") << QByteArray(" e:5 ") << int(SampleKind::Error) << QByteArray("5");
    // Trimming covers the ends of the line, so the tab behind the colon stays in the number; the
    // conversions skip leading blanks themselves.
    QTest::newRow("output upper") << QByteArray("O:\t1.5") << int(SampleKind::Output)
                                  << QByteArray("\t1.5");
    QTest::newRow("other") << QByteArray("x:1") << int(SampleKind::None) << QByteArray();
    QTest::newRow("too short") << QByteArray("e") << int(SampleKind::None) << QByteArray();
    QTest::newRow("END") << QByteArray("END") << int(SampleKind::None) << QByteArray();
}

void TestProtocol::sampleLine()
{
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(QByteArray, number);
    const SampleLine s = classifySampleLine(line);
    QCOMPARE(int(s.kind), kind);
    QCOMPARE(s.number, number);
}

void TestProtocol::consoleLines_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QStringList>("raw");
    QTest::addColumn<QStringList>("trimmed");
    QTest::newRow("one line") << QByteArray("e:12") << QStringList{"e:12"} << QStringList{"e:12"};
    QTest::newRow("two blanks") << QByteArray("  ") << QStringList{"  "} << QStringList{};
    QTest::newRow("lone CR") << QByteArray("x\ry") << QStringList{"x", "y"}
                             << QStringList{"x", "y"};
    QTest::newRow("lone LF") << QByteArray("x\ny") << QStringList{"x", "y"}
                             << QStringList{"x", "y"};
    // For the console CR and LF each break a line, unlike in splitLines(), so CR LF leaves an
    // empty line in the raw view. The trimmed view drops lines that are empty after trimming.
    QTest::newRow("CR LF gives an empty line")
        << QByteArray("ab\r\ncd\r\n") << QStringList{"ab", "", "cd", ""} << QStringList{"ab", "cd"};
    QTest::newRow("prompt, blank, CR LF")
        << QByteArray("> \r\n") << QStringList{"> ", ""} << QStringList{">"};
    QTest::newRow("empty") << QByteArray() << QStringList{} << QStringList{};
    const QByteArray longLine(MaxConsoleLineBytes + 10, 'z');
    // The text fixes the limit at 4096 bytes, as 4096 + 10 = 4106, so changing MaxConsoleLineBytes
    // means changing this number. It gives the length of the whole line, not of the part cut off.
    const QString cut = QString(MaxConsoleLineBytes, 'z') + QStringLiteral("\u2026 (4106 bytes)");
    QTest::newRow("long line cut with its length")
        << longLine << QStringList{cut} << QStringList{cut};
    QTest::newRow("longest line shown whole")
        << QByteArray(MaxConsoleLineBytes, 'y') << QStringList{QString(MaxConsoleLineBytes, 'y')}
        << QStringList{QString(MaxConsoleLineBytes, 'y')};
    // The limit applies per line: neighbours of a cut line come through untouched apart from
    // trimming.
    QTest::newRow("long line among others")
        << (" a\r" + longLine + "\nb") << QStringList{" a", cut, "b"}
        << QStringList{"a", cut, "b"};
}

void TestProtocol::consoleLines()
{
    QFETCH(QByteArray, text);
    QFETCH(QStringList, raw);
    QFETCH(QStringList, trimmed);
    QCOMPARE(consoleRawLines(text), raw);
    QCOMPARE(consoleTrimmedLines(text), trimmed);
}

void TestProtocol::lineSettings_data()
{
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("data");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<int>("baudRate");
    QTest::addColumn<int>("dataBits");
    QTest::addColumn<char>("parityChar");
    QTest::addColumn<int>("stopCode");
    QTest::newRow("defaults") << "115200"
                              << "8"
                              << "N"
                              << "1" << 115200 << 8 << 'N' << 0;
    // An unreadable baud falls back to 9600. The parity letter keeps the case it was typed in.
    QTest::newRow("baud not a number") << "abc"
                                       << "7"
                                       << "e"
                                       << "2" << 9600 << 7 << 'e' << 2;
    QTest::newRow("data not a number") << "9600"
                                       << "x"
                                       << "O"
                                       << "1" << 9600 << 8 << 'O' << 0;
    // Stop code 0 belongs to the exact text 1. The other texts tried here expect 2, so 1.5 and a 1
    // with a blank before it end up with the same code as 2.
    QTest::newRow("stop 1.5") << "9600"
                              << "8"
                              << "N"
                              << "1.5" << 9600 << 8 << 'N' << 2;
    QTest::newRow("stop with blank") << "9600"
                                     << "8"
                                     << "N"
                                     << " 1" << 9600 << 8 << 'N' << 2;
    // No character to take means N; otherwise the first one is used, as Even gives E below.
    QTest::newRow("empty parity is none") << "9600"
                                          << "8"
                                          << ""
                                          << "1" << 9600 << 8 << 'N' << 0;
    QTest::newRow("parity first character") << "9600"
                                            << "8"
                                            << "Even"
                                            << "1" << 9600 << 8 << 'E' << 0;
}

void TestProtocol::lineSettings()
{
    QFETCH(QString, baud);
    QFETCH(QString, data);
    QFETCH(QString, parity);
    QFETCH(QString, stop);
    const LineSettings s = parseLineSettings(baud, data, parity, stop);
    // QTEST fetches the expected column by name. The parity column is called parityChar because
    // parity already holds the input text.
    QTEST(s.baudRate, "baudRate");
    QTEST(s.dataBits, "dataBits");
    QTEST(s.parity, "parityChar");
    QTEST(s.stopCode, "stopCode");
}

void TestProtocol::connectedLineKeepsTexts()
{
    QCOMPARE(connectedLine("COM3", "115200", "8", "N", "1"),
             QStringLiteral("Connected: COM3 115200,8,N,1 stop bit"));
    // The name must not be read as a format: %s and %n come out as typed. The baud appears as
    // typed too, although parseLineSettings() would turn abc into 9600.
    QCOMPARE(connectedLine("%s%n", "abc", "8", "N", "1"),
             QStringLiteral("Connected: %s%n abc,8,N,1 stop bit"));
}

void TestProtocol::systemPorts()
{
    // The list is filtered, sorted and freed of doubles: the ttyS ports and the empty name go, and
    // ttyUSB2 comes before ttyUSB10, which sorting by characters would reverse.
    QCOMPARE(systemPortPaths({"/dev/ttyUSB10", "/dev/ttyS0", "/dev/ttyACM0", "/dev/ttyUSB2",
                              "/dev/ttyUSB2", "", "/dev/ttyS12"}),
             QStringList({"/dev/ttyACM0", "/dev/ttyUSB2", "/dev/ttyUSB10"}));
}

void TestProtocol::portNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("path");
    // COM ports count from 1 and ttyS devices from 0, so the number drops by one.
    QTest::newRow("COM1") << "COM1"
                          << "/dev/ttyS0";
    QTest::newRow("COM20") << "COM20"
                           << "/dev/ttyS19";
    QTest::newRow("any number") << "COM117"
                                << "/dev/ttyS116";
    // Taking one from 0 would give ttyS-1, so COM0 is left as it is; so is a number too large for
    // an int, in the last row.
    QTest::newRow("COM0 is a name") << "COM0"
                                    << "COM0";
    QTest::newRow("not digits") << "COM1a"
                                << "COM1a";
    QTest::newRow("device path") << "/dev/ttyUSB0"
                                 << "/dev/ttyUSB0";
    QTest::newRow("huge number") << "COM99999999999"
                                 << "COM99999999999";
}

void TestProtocol::portNames()
{
    QFETCH(QString, name);
    QFETCH(QString, path);
    QCOMPARE(portDevicePath(name), path);
}

void TestProtocol::testInputs_data()
{
    QTest::addColumn<QString>("prediv");
    QTest::addColumn<QString>("step");
    QTest::addColumn<int>("error");
    QTest::newRow("initial texts") << "0"
                                   << "0" << int(TestInputError::Prediv);
    QTest::newRow("prediv 1") << "1"
                              << "2" << int(TestInputError::None);
    // 200 is the last prediv allowed and 201 the first refused; at the lower end 1 passes and 0
    // does not.
    QTest::newRow("prediv 200") << "200"
                                << "2" << int(TestInputError::None);
    QTest::newRow("prediv 201") << "201"
                                << "2" << int(TestInputError::Prediv);
    QTest::newRow("prediv x") << "x"
                              << "2" << int(TestInputError::Prediv);
    QTest::newRow("prediv empty") << ""
                                  << "2" << int(TestInputError::Prediv);
    // A step must be 2 or more. A negative one is refused in the box; the sign is put on later by
    // stepToSend().
    QTest::newRow("step 1") << "10"
                            << "1" << int(TestInputError::Step);
    QTest::newRow("step negative") << "10"
                                   << "-100" << int(TestInputError::Step);
    QTest::newRow("step empty") << "10"
                                << "" << int(TestInputError::Step);
    QTest::newRow("step large") << "10"
                                << "2147483647" << int(TestInputError::None);
    QTest::newRow("prediv checked first") << "0"
                                          << "x" << int(TestInputError::Prediv);
}

void TestProtocol::testInputs()
{
    QFETCH(QString, prediv);
    QFETCH(QString, step);
    QFETCH(int, error);
    QCOMPARE(int(checkTestInputs(prediv, step).error), error);
}

void TestProtocol::testCommandAndAlternation()
{
    QCOMPARE(testCommand(10, -100), QByteArray("r10c-100ok\r\n"));
    QCOMPARE(testInputMessage(TestInputError::Step).toUtf8(), QByteArray("Step \xe2\x89\xa5 2!"));
    QCOMPARE(testInputMessage(TestInputError::Prediv), QStringLiteral("Prediv: 1..200!"));
    bool state = false;
    QList<int> sent;
    // stepToSend() changes state through a reference, so the order of calls matters; C++17
    // evaluates the operands of << from left to right. Alternating starts with 100 from false, the
    // plain call leaves the turn alone, then -100 and 100 follow, ending on true.
    sent << stepToSend(100, true, state) << stepToSend(100, false, state)
         << stepToSend(100, true, state) << stepToSend(100, true, state);
    QCOMPARE(sent, (QList<int>{100, 100, -100, 100}));
    QCOMPARE(state, true);
}

void TestProtocol::randomRepliesKeepInvariants()
{
    // A fixed seed gives the same 3000 texts on each run, so a failure can be repeated.
    std::mt19937 rng(7);
    // The length is given because the literal contains a zero byte, at which a plain C string
    // would end.
    const QByteArray alphabet("eEoO:=>-+.,0123456789 \t\r\n(pfm)xENDabc\xff\x00", 40);
    for (int round = 0; round < 3000; ++round) {
        QByteArray text;
        const int length = int(rng() % 80);
        for (int i = 0; i < length; ++i)
            text += alphabet[int(rng() % alphabet.size())];
        for (const QByteArray &line : replyBodyLines(text)) {
            QVERIFY(!line.contains('\r') && !line.contains('\n') && !line.contains('>'));
            if (const auto match = matchSettingsLine(line))
                QVERIFY(line.contains('='));
        }
        const PollSample sample = parsePollReply(text);
        QVERIFY(std::isfinite(sample.output));
        for (const QString &line : consoleRawLines(text) + consoleTrimmedLines(text))
            QVERIFY(!line.contains('\r') && !line.contains('\n'));
        // The view carries its length, so zero bytes inside the text reach the parser.
        if (const auto number =
                parseDecimal(std::string_view(text.constData(), size_t(text.size()))))
            QVERIFY(std::isfinite(number->value));
    }
}

void TestProtocol::pollInterval_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("ms");
    // Unreadable text gives 250 ms, whereas a readable number below 5 is raised to 5; at the upper
    // end 100000 passes unchanged.
    QTest::newRow("empty") << "" << 250;
    QTest::newRow("abc") << "abc" << 250;
    QTest::newRow("4") << "4" << 5;
    QTest::newRow("0") << "0" << 5;
    QTest::newRow("-20") << "-20" << 5;
    QTest::newRow("5") << "5" << 5;
    QTest::newRow("100000") << "100000" << 100000;
}

void TestProtocol::pollInterval()
{
    QFETCH(QString, text);
    QFETCH(int, ms);
    QCOMPARE(pollIntervalMs(text), ms);
}

void TestProtocol::portOpenAdvice_data()
{
    QTest::addColumn<int>("err");
    QTest::addColumn<QString>("advice");
    QTest::newRow("none") << 0 << QString();
    QTest::newRow("missing") << ENOENT
                             << "No such file or directory: check the name, or plug the adapter in";
    QTest::newRow("no permission") << EACCES
                                   << "Permission denied: add yourself to the dialout group";
    QTest::newRow("busy") << EBUSY
                          << "Device or resource busy: another program holds the port; close it "
                             "first";
    // Without a hint for the code the system's wording stands alone, with no colon after it.
    QTest::newRow("no hint") << EIO << "Input/output error";
}

void TestProtocol::portOpenAdvice()
{
    QFETCH(int, err);
    // The namespace is needed: inside the class the slot of the same name hides the free function.
    QTEST(velmor::portOpenAdvice(err), "advice");
}

// Runs with a core application and no GUI, so no display is needed.
QTEST_GUILESS_MAIN(TestProtocol)
#include "tst_protocol.moc"
