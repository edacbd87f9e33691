/*
 * Checks the main window from outside: its controls, its layout, and how it connects, reads
 * settings back, disconnects and copes with a lost line. Tests that need a line first script a
 * PtyPeer with on(), then build a WindowHarness, connect it to peer.path(), and compare box texts,
 * console lines, messages and the bytes the peer received. Tests for layout and defaults use the
 * harness alone. The scripted answers have to be in place before connectTo(), because connecting
 * sends "l\r" at once and waits for the listing. Each test builds its own window, so no state
 * passes from one test to the next. Tests with a matching _data slot run once for each row it
 * adds.
 */
#include "serial/blockserial.h"
#include "own_time.h"
#include "window_harness.h"

#include <QAbstractItemView>
#include <QGroupBox>
#include <cerrno>
#include <termios.h>

namespace {

// Settings listing as a controller frames it: CR CR LF after each line, then the prompt.
QByteArray listing(const QList<QByteArray> &lines)
{
    // Builds one byte string, so the peer sends the whole listing as a single reply. The one line
    // "(P) = 1" becomes "(P) = 1\r\r\n>\r\n", and an empty list gives just the prompt.
    QByteArray out;
    for (const QByteArray &line : lines)
        out += line + "\r\r\n";
    return out + ">\r\n";
}

// One line for every setting the window reads back. connectReadsSettingsBack() spells out the box
// text expected for each value, so a value changed here has to change there too.
const QList<QByteArray> FullListing = {"(P)roportional gain = 1.25",
                                       "(I)ntegral gain = 0.01",
                                       "(D)erivative gain = 4",
                                       "FF(0) velocity feed-forward = 0.5",
                                       "FF(1) acceleration feed-forward = 0.25",
                                       "Dead(b)and = 2",
                                       "(M)ax output = 250",
                                       "Max (F)ault error = 900",
                                       "(X)PC cmd multiplier = 4",
                                       "(T)icks per servo cycle = 10",
                                       "E(n)coder mode = 1"};

} // namespace

// Qt Test finds tests by looking at the private slots, so a new test has to be declared under that
// heading, or it compiles and simply does not run.
class TestWindow : public QObject {
    Q_OBJECT

private slots:
    void startupDefaults();
    // The suffix is what ties a table to its test: Qt Test calls name_data() first, then name()
    // once per row. A misspelt suffix turns the table into a test of its own and leaves the real
    // one without rows.
    void controlInventory_data();
    void controlInventory();
    void tabOrder();
    void presetPortComesFirst();
    void longPortPathShowsItsStart_data();
    void longPortPathShowsItsStart();
    void servoRateBoxSaysHz();
    void connectReadsSettingsBack();
    void connectFailureShowsMessage_data();
    void connectFailureShowsMessage();
    void parsedLineValues_data();
    void parsedLineValues();
    void readBackCases_data();
    void readBackCases();
    void consoleLogsRawOnlyWhenTicked();
    void clearConsole();
    void closeDuringReadBack();
    void unplugDuringReadBack();
    void unplugWhileConnected();
};

void TestWindow::startupDefaults()
{
    // No peer here: what is compared is the window as built, before a port or a settings listing
    // has touched it.
    WindowHarness w;
    QCOMPARE(w.form->windowTitle(), QStringLiteral("Velmor"));
    // Collects the entries of a combo box in list order, so the comparisons below fail on a
    // changed order as well as on a missing or extra entry.
    auto items = [&](const char *name) {
        QStringList list;
        auto *combo = w.get<QComboBox>(name);
        for (int i = 0; i < combo->count(); ++i)
            list << combo->itemText(i);
        return list;
    };
    QCOMPARE(items("ComboBaud"), QStringList({"9600", "19200", "38400", "57600", "115200"}));
    QCOMPARE(w.get<QComboBox>("ComboBaud")->currentText(), QStringLiteral("115200"));
    QCOMPARE(items("ComboData"), QStringList({"7", "8"}));
    QCOMPARE(w.get<QComboBox>("ComboData")->currentText(), QStringLiteral("8"));
    QCOMPARE(items("ComboParity"), QStringList({"N", "E", "O"}));
    QCOMPARE(w.get<QComboBox>("ComboParity")->currentText(), QStringLiteral("N"));
    QCOMPARE(items("ComboStop"), QStringList({"1", "2"}));
    QCOMPARE(w.get<QComboBox>("ComboStop")->currentText(), QStringLiteral("1"));
    // The list depends on the machine, so only the form of each name is checked: COM1 to COM20, or
    // something under /dev. COM0 and COM21 would fail; a machine without ports passes, as the loop
    // has nothing to visit.
    for (const QString &port : items("ComboPort"))
        QVERIFY2(QRegularExpression("^(COM([1-9]|1[0-9]|20)|/dev/.+)$").match(port).hasMatch(),
                 qPrintable(port));
    QCOMPARE(w.text("EditInterval"), QStringLiteral("250"));
    QCOMPARE(w.text("Step"), QStringLiteral("0"));
    QCOMPARE(w.text("Prediv"), QStringLiteral("0"));
    // Polling has to wait for the user: a timer already running at startup would tick with no port
    // open.
    QVERIFY(!w.timer()->Enabled());
    QVERIFY(!w.get<QRadioButton>("Rb_x2")->isChecked());
    QVERIFY(!w.get<QRadioButton>("Rb_x4")->isChecked());
    QVERIFY(!w.get<QCheckBox>("CB_LogAll")->isChecked());
    QVERIFY(!w.get<QCheckBox>("CB_auto_fw_rw")->isChecked());
    QCOMPARE(w.get<QPlainTextEdit>("MemoRaw")->toPlainText(), QString());
    QVERIFY(w.get<QPlainTextEdit>("MemoRaw")->isReadOnly());
    QCOMPARE(w.get<TChart>("Error")->title(), QStringLiteral("Error"));
    QCOMPARE(w.get<TChart>("Output")->title(), QStringLiteral("Output"));
    // The chart ranges before any read-back. connectReadsSettingsBack() sees them move to 250 and
    // -900 once the controller has reported its own limits.
    QCOMPARE(w.get<TChart>("Error")->LeftMax(), 1000.0);
    QCOMPARE(w.get<TChart>("Output")->LeftMin(), -100.0);
    QCOMPARE(w.series("Error").Color(), QColor(255, 0, 0));
    QCOMPARE(w.series("Output").Color(), QColor(0, 0, 255));
}

void TestWindow::controlInventory_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("caption");
    // Coordinates are kept as they were designed and converted in controlInventory(), so a row can
    // be compared with the design directly, without working out screen pixels first.
    QTest::addColumn<QRect>("design"); // 144 ppi, relative to the parent's client area
    QTest::addColumn<bool>("inGroup");
    // The object name doubles as the row name, so a failing row says at once which control is
    // wrong.
    auto row = [](const char *name, const char *kind, const char *caption, QRect r, bool inGroup) {
        QTest::newRow(name) << name << kind << caption << r << inGroup;
    };
    // The caption of this row is not compared, since the text shown depends on the ports found on
    // the machine.
    row("ComboPort", "QComboBox", "", {16, 15, 150, 33}, false);
    row("ComboBaud", "QComboBox", "115200", {180, 15, 120, 33}, false);
    row("ComboData", "QComboBox", "8", {315, 15, 75, 33}, false);
    row("ComboParity", "QComboBox", "N", {405, 15, 75, 33}, false);
    row("ComboStop", "QComboBox", "1", {495, 15, 75, 33}, false);
    row("ButtonConnect", "QPushButton", "Connect", {600, 15, 120, 50}, false);
    row("MemoRaw", "QPlainTextEdit", "", {1080, 16, 600, 296}, false);
    row("GroupParams", "QGroupBox", "Parameters", {40, 64, 552, 322}, false);
    row("Clear_consol", "QPushButton", "Clear consol", {1567, 320, 113, 38}, false);
    row("GroupBox1", "QGroupBox", "Continous read", {608, 225, 192, 152}, false);
    row("GroupBox2", "QGroupBox", "Test", {608, 72, 452, 143}, false);
    row("CB_LogAll", "QCheckBox", "CB_LogAll", {1080, 328, 103, 29}, false);
    // From here on the rectangles are relative to the group box that holds the control, which is
    // why unrelated controls can share nearly the same coordinates.
    row("LabelP", "QLabel", "P:", {20, 20, 14, 25}, true);
    row("Label1p", "QLabel", "FF1:", {20, 180, 32, 25}, true);
    row("EditP", "QLineEdit", "", {80, 20, 120, 33}, true);
    row("EditI", "QLineEdit", "", {80, 60, 120, 33}, true);
    row("EditD", "QLineEdit", "", {80, 100, 120, 33}, true);
    row("Edit0", "QLineEdit", "", {80, 140, 120, 33}, true);
    row("Edit1p", "QLineEdit", "", {80, 180, 120, 33}, true);
    row("EditM", "QLineEdit", "", {410, 180, 120, 33}, true);
    row("EditF", "QLineEdit", "", {410, 20, 120, 33}, true);
    row("EditX", "QLineEdit", "", {410, 140, 120, 33}, true);
    row("EditT", "QLineEdit", "", {410, 100, 120, 33}, true);
    row("ButtonSendParams", "QPushButton", "Write EEPROM", {71, 248, 129, 38}, true);
    row("LabelM", "QLabel", "Max output:", {250, 180, 96, 25}, true);
    row("LabelF", "QLabel", "Max encoder fault:", {250, 20, 146, 25}, true);
    row("Label2", "QLabel", "PC cmd multiplier:", {250, 140, 144, 25}, true);
    row("Label3", "QLabel", "Ticks per servo:", {250, 100, 121, 25}, true);
    row("Label4", "QLabel", "Encoder mode:", {250, 220, 120, 25}, true);
    row("Label5", "QLabel", "Deadband:", {250, 60, 87, 25}, true);
    row("EditB", "QLineEdit", "", {410, 60, 120, 33}, true);
    row("LabelI", "QLabel", "I:", {20, 60, 9, 25}, true);
    row("LabelD", "QLabel", "D:", {20, 100, 17, 25}, true);
    row("Label0", "QLabel", "FF0:", {20, 140, 32, 25}, true);
    row("Rb_x2", "QRadioButton", "x2", {410, 224, 43, 29}, true);
    row("Rb_x4", "QRadioButton", "x4", {410, 256, 43, 29}, true);
    row("ButtonStart", "QPushButton", "Start", {0, 71, 90, 50}, true);
    row("ButtonStop", "QPushButton", "Stop", {96, 71, 90, 50}, true);
    row("Label1", "QLabel", "Interval (ms):", {48, 0, 101, 25}, true);
    row("EditInterval", "QLineEdit", "250", {48, 32, 100, 33}, true);
    row("Label6", "QLabel", "Command step:", {32, 8, 127, 25}, true);
    row("Label7", "QLabel", "Prediv:", {32, 60, 53, 25}, true);
    row("Label8", "QLabel", "Auto Fw/Rev:", {328, 0, 105, 25}, true);
    row("CB_auto_fw_rw", "QCheckBox", "", {368, 32, 25, 24}, true);
    row("Step", "QLineEdit", "0", {168, 4, 120, 33}, true);
    row("Prediv", "QLineEdit", "0", {168, 56, 120, 33}, true);
    row("Test", "QPushButton", "Test", {328, 72, 105, 36}, true);
    row("SpinRepeats", "QSpinBox", "", {398, 28, 48, 33}, true);
}

void TestWindow::controlInventory()
{
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(QString, caption);
    QFETCH(QRect, design);
    QFETCH(bool, inGroup);
    WindowHarness w;
    QWidget *control = w.get(qPrintable(name));
    // inherits() also accepts subclasses, so a control may be replaced by a class derived from the
    // listed kind without changing its row.
    QVERIFY(control->inherits(qPrintable(kind)));
    // Stays empty for kinds without a branch below, such as QPlainTextEdit and QSpinBox; their
    // rows therefore list an empty caption. QAbstractButton covers push buttons, radio buttons and
    // check boxes alike.
    QString shown;
    if (auto *b = qobject_cast<QAbstractButton *>(control))
        shown = b->text();
    else if (auto *l = qobject_cast<QLabel *>(control))
        shown = l->text();
    else if (auto *e = qobject_cast<QLineEdit *>(control))
        shown = e->text();
    else if (auto *c = qobject_cast<QComboBox *>(control))
        shown = c->currentText();
    else if (auto *g = qobject_cast<QGroupBox *>(control))
        shown = g->title();
    if (name != "ComboPort")
        QCOMPARE(shown, caption);
    // Group box children sit below the title: 2 px left and 28 px top, at design density.
    const QRect r = inGroup ? design.translated(2, 28) : design;
    // From 144 to 96 pixels per inch is a factor of 2/3. ButtonConnect at {600, 15, 120, 50} is
    // expected at {400, 10, 80, 33}. EditP at {80, 20} is first moved to {82, 48} by the title
    // offset and lands at {55, 32}.
    const double s = 96.0 / 144.0;
    // Each of the four numbers is rounded on its own. Rounding the right or bottom edge instead
    // could differ by a pixel and fail the exact comparison below.
    const QRect expected(qRound(r.x() * s), qRound(r.y() * s), qRound(r.width() * s),
                         qRound(r.height() * s));
    if (kind == "QRadioButton" || kind == "QCheckBox") {
        // These may grow to the right to show their caption.
        QCOMPARE(control->pos(), expected.topLeft());
        // Only the width is left open for these two kinds; place and height have to match the
        // design exactly like everything else.
        QCOMPARE(control->height(), expected.height());
        QVERIFY(control->width() >= expected.width());
    } else {
        QCOMPARE(control->geometry(), expected);
    }
    // Nothing is cut off: every caption fits its box.
    if (auto *button = qobject_cast<QPushButton *>(control))
        QVERIFY(button->fontMetrics().horizontalAdvance(button->text()) < button->width());
    else if (qobject_cast<QLabel *>(control) || qobject_cast<QAbstractButton *>(control))
        QVERIFY(control->sizeHint().width() <= control->width());
}

void TestWindow::tabOrder()
{
    WindowHarness w;
    // The full order, written out. Only controls named here are compared, so a new control can
    // join the focus chain without failing this test until its name is added.
    const QStringList expected = {
        "ComboPort",     "ComboBaud",        "ComboData",  "ComboParity",  "ComboStop",
        "ButtonConnect", "MemoRaw",          "EditP",      "EditI",        "EditD",
        "Edit0",         "Edit1p",           "EditM",      "EditF",        "EditX",
        "EditT",         "ButtonSendParams", "EditB",      "Rb_x2",        "Rb_x4",
        "Clear_consol",  "ButtonStart",      "ButtonStop", "EditInterval", "CB_auto_fw_rw",
        "Step",          "Prediv",           "Test",       "CB_LogAll"};
    QStringList chain;
    QWidget *start = w.get("ComboPort");
    QWidget *at = start;
    // The focus chain is a ring, so the walk ends when it is back at ComboPort. The test comes at
    // the bottom because at equals start on the first pass too; a plain while loop would collect
    // nothing.
    do {
        // The ring also holds containers and the inner widgets of compound controls, which are
        // passed over. A listed control that is not in the ring is missing from chain, and the
        // final comparison fails.
        if (expected.contains(at->objectName()) && !chain.contains(at->objectName()))
            chain << at->objectName();
        at = at->nextInFocusChain();
    } while (at != start);
    QCOMPARE(chain, expected);
}

void TestWindow::presetPortComesFirst()
{
    WindowHarness w;
    auto *ports = w.get<QComboBox>("ComboPort");
    // Taken before the preset, because the number of scanned ports differs between machines; the
    // test can only ask for exactly one more.
    const int scanned = ports->count();
    w.form->PresetPort("/tmp/velmor-sim-port");
    QCOMPARE(ports->count(), scanned + 1);
    QCOMPARE(ports->itemText(0), QStringLiteral("/tmp/velmor-sim-port"));
    QCOMPARE(ports->currentText(), QStringLiteral("/tmp/velmor-sim-port"));
}

void TestWindow::longPortPathShowsItsStart_data()
{
    // Three ways for a path to reach the box. They take different routes through the widget, yet
    // have to end with the same view of the text.
    QTest::addColumn<QString>("how");
    QTest::newRow("typed, then Return") << "typed";
    QTest::newRow("preset") << "preset";
    QTest::newRow("edit text set") << "set";
}

void TestWindow::longPortPathShowsItsStart()
{
    QFETCH(QString, how);
    WindowHarness w;
    auto *ports = w.get<QComboBox>("ComboPort");
    // Remembered before the path goes in, to prove at the end that a long text did not stretch the
    // box.
    const QRect designed = ports->geometry();
    const QString path = QStringLiteral("/tmp/uiwalk/a-rather-long-folder/ttySIM");
    if (how == QLatin1String("typed")) {
        // Key events and focus changes need an active window, so the test waits for both before it
        // types; otherwise hasFocus() might not become true.
        w.form->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(w.form.get()));
        ports->lineEdit()->setFocus();
        QTRY_VERIFY(ports->lineEdit()->hasFocus());
        // The field may already hold a scanned port name, and the typed path would be added to it.
        ports->lineEdit()->clear();
        QTest::keyClicks(ports->lineEdit(), path);
        // While typing, the end shows where the characters go.
        QCOMPARE(ports->lineEdit()->cursorPosition(), int(path.size()));
        // Leaving the field marks the end of typing. Until then the cursor has to stay behind the
        // last character, as checked just above.
        w.get("EditP")->setFocus(); // on to the next box
        QTRY_VERIFY(!ports->lineEdit()->hasFocus());
    } else if (how == QLatin1String("preset")) {
        w.form->PresetPort(path);
    } else {
        w.setCombo("ComboPort", path);
    }
    QCOMPARE(ports->currentText(), path);
    // Guards the test itself: if the path fitted the field, its start would show in any case and
    // the checks below would prove nothing.
    QVERIFY(ports->fontMetrics().horizontalAdvance(path) > ports->lineEdit()->width());
    // The start shows, not "np/uiwalk/…": the cursor at the first character, at the left.
    QCOMPARE(ports->lineEdit()->cursorPosition(), 0);
    // The position alone says nothing about scrolling, so the drawn cursor has to be within 8
    // pixels of the left edge as well.
    QVERIFY(ports->lineEdit()->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() < 8);
    QCOMPARE(ports->toolTip(), path);
    // The box keeps its designed place and size; its list is wide enough for a listed path.
    QCOMPARE(ports->geometry(), designed);
    // Of the three ways only PresetPort() adds the path to the list; the other two leave it as
    // edit text. The width of the drop-down is therefore checked for the preset row alone.
    QCOMPARE(ports->findText(path) >= 0, how == QLatin1String("preset"));
    if (ports->findText(path) >= 0)
        QVERIFY(ports->view()->minimumWidth() > ports->fontMetrics().horizontalAdvance(path));
}

void TestWindow::servoRateBoxSaysHz()
{
    WindowHarness w;
    auto *rate = w.get<QLineEdit>("EditServoRate");
    QCOMPARE(rate->placeholderText(), QStringLiteral("Hz"));
    QVERIFY(rate->toolTip().contains(QStringLiteral("servo cycles")));
}

void TestWindow::connectReadsSettingsBack()
{
    // Declared before the window in every test here, so it is destroyed after it: the window still
    // has its line while it shuts down.
    PtyPeer peer;
    peer.on("l\r", listing(FullListing));
    WindowHarness w;
    w.connectTo(peer.path());
    QVERIFY(w.messages.isEmpty());
    // Exactly one command goes out on connect. Anything more, such as a parameter written back
    // while the boxes are being filled, would show up here.
    QCOMPARE(peer.received(), QByteArray("l\r"));
    QCOMPARE(w.text("EditP"), QStringLiteral("1.25"));
    QCOMPARE(w.text("EditI"), QStringLiteral("0.01"));
    QCOMPARE(w.text("EditD"), QStringLiteral("4"));
    QCOMPARE(w.text("Edit0"), QStringLiteral("0.5"));
    QCOMPARE(w.text("Edit1p"), QStringLiteral("0.25"));
    QCOMPARE(w.text("EditB"), QStringLiteral("2"));
    QCOMPARE(w.text("EditM"), QStringLiteral("250"));
    QCOMPARE(w.text("EditF"), QStringLiteral("900"));
    QCOMPARE(w.text("EditX"), QStringLiteral("4"));
    QCOMPARE(w.text("EditT"), QStringLiteral("10"));
    // The listing ends with encoder mode 1, which selects x4; readBackCases() covers the other
    // modes.
    QVERIFY(!w.get<QRadioButton>("Rb_x2")->isChecked());
    QVERIFY(w.get<QRadioButton>("Rb_x4")->isChecked());
    // The read-back rescales both charts through the change handlers.
    QCOMPARE(w.get<TChart>("Output")->LeftMax(), 250.0);
    QCOMPARE(w.get<TChart>("Error")->LeftMin(), -900.0);

    auto *button = w.get<QPushButton>("ButtonConnect");
    QCOMPARE(button->text(), QStringLiteral("Disconnect"));
    QCOMPARE(button->palette().color(QPalette::ButtonText), QColor(0, 128, 0));
    // The console starts with an empty line, and the settings shown are the texts of the combo
    // boxes joined by commas.
    QCOMPARE(w.consoleLines(),
             QStringList({"", "Connected: " + peer.path() + " 115200,8,N,1 stop bit"}));

    // Switched on by hand, so that the check after the click proves that disconnecting stops the
    // timer and not merely that it was off all along.
    w.form->findChild<TTimer *>("Timer1")->SetEnabled(true);
    w.click("ButtonConnect");
    QVERIFY(!w.timer()->Enabled());
    QCOMPARE(button->text(), QStringLiteral("Connect"));
    // Compared with the palette the application gives the button, as the normal text colour
    // depends on the style and desktop theme.
    QCOMPARE(button->palette().color(QPalette::ButtonText),
             QApplication::palette(button).color(QPalette::ButtonText));
    QCOMPARE(w.consoleLines().last(), QStringLiteral("Disconnected"));
    // Disconnecting leaves the values in the boxes.
    QCOMPARE(w.text("EditP"), QStringLiteral("1.25"));
    // The port is free again.
    velmor::TBlockSerial other;
    // A second serial object can open the port only if the window has let go of both the device
    // and its lock.
    other.Connect(peer.path());
    QCOMPARE(other.LastError, 0);
}

void TestWindow::connectFailureShowsMessage_data()
{
    // The kind picks the setup in the test; the code is the errno value expected at the end of the
    // message.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("code");
    // The open's own error is shown, not that of the configure step after it.
    QTest::newRow("missing device") << "missing" << ENOENT;
    QTest::newRow("held by another program") << "busy" << EBUSY;
    QTest::newRow("regular file is no terminal") << "file" << ENOTTY;
    QTest::newRow("line settings refused") << "baud" << EINVAL;
}

void TestWindow::connectFailureShowsMessage()
{
    QFETCH(QString, kind);
    QFETCH(int, code);
    PtyPeer peer;
    // Used by the "file" row only, but created for all rows; it has to stay open for the whole
    // test, as its destructor removes it.
    QTemporaryFile file;
    QVERIFY(file.open());
    // Holds the port in the "busy" row. It lives to the end of the test, so the port is still
    // taken when the window tries to open it.
    velmor::TBlockSerial other;
    WindowHarness w;
    QString port = peer.path();
    if (kind == "missing")
        port = QStringLiteral("/nonexistent/tty");
    else if (kind == "busy")
        other.Connect(peer.path());
    else if (kind == "file")
        port = file.fileName();
    else
        w.setCombo("ComboBaud", "12345");
    w.connectTo(port);
    // Compares the whole list, so a second message for the same failure, say from a later
    // configure step, also fails the test.
    QCOMPARE(w.messages, QStringList{QStringLiteral("Connection failed: Port open error: %1").arg(code)});
    QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Connect"));
    QCOMPARE(w.get<QPlainTextEdit>("MemoRaw")->toPlainText(), QString());
    // The regular file could be opened, so its size is checked as well: not one byte may have been
    // written to it.
    QCOMPARE(file.size(), 0);
    // Nothing stays open or locked: the next click connects again, another program can open.
    QVERIFY(peer.received().isEmpty());
    // In this row the device opens and only then are its settings refused. The window has to close
    // it again, which the probe shows by opening it without an error.
    if (kind == "baud") {
        velmor::TBlockSerial probe;
        probe.Connect(peer.path());
        QCOMPARE(probe.LastError, 0);
    }
}

void TestWindow::parsedLineValues_data()
{
    QTest::addColumn<QString>("baud");
    QTest::addColumn<QString>("parity");
    QTest::addColumn<QString>("stop");
    QTest::addColumn<int>("speed");
    QTest::addColumn<bool>("twoStopBits");
    // Text that is not a number falls back to 9600 instead of refusing the connection.
    QTest::newRow("baud abc") << "abc"
                              << "N"
                              << "1" << int(B9600) << false;
    QTest::newRow("stop 2") << "19200"
                            << "e"
                            << "2" << int(B19200) << true;
    // Only the exact text "1" gives one stop bit. Both "1.5" here and " 1" with its leading blank
    // in the next row set two.
    QTest::newRow("stop 1.5") << "115200"
                              << "O"
                              << "1.5" << int(B115200) << true;
    QTest::newRow("stop blank 1") << "115200"
                                  << "n"
                                  << " 1" << int(B115200) << true;
    QTest::newRow("empty parity") << "115200"
                                  << ""
                                  << "1" << int(B115200) << false;
}

void TestWindow::parsedLineValues()
{
    QFETCH(QString, baud);
    QFETCH(QString, parity);
    QFETCH(QString, stop);
    QFETCH(int, speed);
    QFETCH(bool, twoStopBits);
    PtyPeer peer;
    // A bare prompt is the shortest complete listing: it ends the read-back without filling a box.
    peer.on("l\r", ">\r\n");
    WindowHarness w;
    w.setCombo("ComboBaud", baud);
    w.setCombo("ComboParity", parity);
    w.setCombo("ComboStop", stop);
    w.connectTo(peer.path());
    QVERIFY(w.messages.isEmpty());
    // Asks the terminal itself through the peer's own descriptor, so the test sees the settings
    // that took effect and not what the window believes it set.
    termios tio{};
    tcgetattr(peer.slaveFd(), &tio);
    QCOMPARE(int(cfgetospeed(&tio)), speed);
    QCOMPARE(bool(tio.c_cflag & CSTOPB), twoStopBits);
    // The console repeats the box texts as typed, not the values used: "abc" is shown although the
    // line runs at 9600, and an empty parity gives "115200,8,,1".
    QCOMPARE(w.consoleLines().last(),
             QString("Connected: %1 %2,8,%3,%4 stop bit").arg(peer.path(), baud, parity, stop));
}

void TestWindow::readBackCases_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QString>("p");
    QTest::addColumn<QString>("i");
    QTest::addColumn<bool>("x2");
    QTest::addColumn<bool>("x4");
    // A single CR is enough to end a line; no LF is needed.
    QTest::newRow("lone CRs split lines") << QByteArray("(P) = 1\r(I) = 2\r>\r\n") << "1"
                                          << "2" << false << false;
    // The encoder mode is read despite the blank after it, and the second (P) line replaces the
    // first.
    QTest::newRow("later line wins, mode 0")
        << listing({"(P) = 1", "E(n)coder mode = 0 ", "(P) = 3"}) << "3"
        << "" << true << false;
    // An unknown mode clears both buttons. Skipping it would leave x4 on from the line before.
    QTest::newRow("mode 1 then 2 clears both")
        << listing({"E(n)coder mode = 1", "E(n)coder mode = 2"}) << ""
        << "" << false << false;
    // Encoder modes are matched as text: "01" is not taken for 1.
    QTest::newRow("mode 01") << listing({"E(n)coder mode = 01"}) << ""
                             << "" << false << false;
    // One CR followed by LF does not end a line, so the second setting becomes part of the first
    // value. This is why listing() sends CR CR LF.
    QTest::newRow("lines run together") << QByteArray("(P) = 1\r\n(I) = 2\r\n>\r\n") << "1(I) = 2"
                                        << "" << false << false;
    // The prompt ends the listing, so the (I) line after it must not reach its box.
    QTest::newRow("text after the prompt") << QByteArray("(P) = 1\r>(I) = 2\r\n") << "1"
                                           << "" << false << false;
    QTest::newRow("bare prompt waits for the deadline") << QByteArray("(P) = 5\r\r\n>") << "5"
                                                        << "" << false << false;
}

void TestWindow::readBackCases()
{
    QFETCH(QByteArray, reply);
    PtyPeer peer;
    peer.on("l\r", reply);
    WindowHarness w;
    // Set before connecting, so that the row with the unfinished prompt reaches the read-back
    // deadline by the fake clock and not by real waiting.
    w.useFakeClock(500);
    w.connectTo(peer.path());
    QTEST(w.text("EditP"), "p");
    QTEST(w.text("EditI"), "i");
    QTEST(w.get<QRadioButton>("Rb_x2")->isChecked(), "x2");
    QTEST(w.get<QRadioButton>("Rb_x4")->isChecked(), "x4");
}

void TestWindow::consoleLogsRawOnlyWhenTicked()
{
    PtyPeer peer;
    // One line ends in CR LF, the other in CR CR LF. The console shows both as lines of their own,
    // whereas the read-back in readBackCases() joins lines that end in CR LF.
    peer.on("l\r", "(P) = 1\r\n(I) = 2\r\r\n>\r\n");
    WindowHarness w;
    w.get<QCheckBox>("CB_LogAll")->setChecked(true);
    w.connectTo(peer.path());
    QCOMPARE(w.consoleLines(),
             QStringList({"", "Connected: " + peer.path() + " 115200,8,N,1 stop bit", "(P) = 1",
                          "(I) = 2", ">"}));
    // characterCount() includes the closing paragraph mark, so the last cursor position is one
    // less. A cursor at the end is what keeps the newest line in view.
    QCOMPARE(w.get<QPlainTextEdit>("MemoRaw")->textCursor().position(),
             w.get<QPlainTextEdit>("MemoRaw")->document()->characterCount() - 1);
    w.click("ButtonConnect");
    w.get<QCheckBox>("CB_LogAll")->setChecked(false);
    // Counted after the disconnect, so its own console line is already included and the one line
    // added below is the "Connected" line.
    const int before = w.consoleLines().size();
    w.connectTo(peer.path());
    QCOMPARE(w.consoleLines().size(), before + 1);
}

void TestWindow::clearConsole()
{
    PtyPeer peer;
    peer.on("l\r", ">\r\n");
    WindowHarness w;
    w.connectTo(peer.path());
    w.click("Clear_consol");
    QCOMPARE(w.get<QPlainTextEdit>("MemoRaw")->toPlainText(), QString());
    w.click("ButtonConnect");
    // After a clear the next entry is the first line of the console, without the empty line that
    // comes first in a new window.
    QCOMPARE(w.consoleLines(), QStringList({"Disconnected"}));
}

void TestWindow::closeDuringReadBack()
{
    PtyPeer peer; // never answers
    WindowHarness w;
    bool closed = false;
    // Fires while connectTo() is still waiting for the listing, which works because that wait lets
    // events through. Without the silent peer the connect could be over before the 50 ms are up.
    QTimer::singleShot(50, w.form.get(), [&] { closed = w.form->close(); });
    // The window thread's own time: a machine busy with other work does not stretch it.
    OwnTime own;
    const uint64_t start = own.nowMs();
    w.connectTo(peer.path());
    QVERIFY(closed);
    QVERIFY2(own.nowMs() - start < 1500, "the wait ends at its next pass, not at its deadline");
    QVERIFY(!w.timer()->Enabled());
    QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Connect"));
    velmor::TBlockSerial other;
    other.Connect(peer.path());
    QCOMPARE(other.LastError, 0);
    // Handlers that run after the close do nothing.
    w.click("ButtonConnect");
    // Writing parameters would send commands if the port were still in use, so the peer is asked
    // afterwards whether anything followed the first "l\r".
    w.click("ButtonSendParams");
    QCOMPARE(peer.received(), QByteArray("l\r"));
}

void TestWindow::unplugDuringReadBack()
{
    PtyPeer peer;
    // A line but no prompt: the read-back has begun and is still waiting when the peer hangs up
    // after 100 ms.
    peer.on("l\r", "(P) = 7\r");
    WindowHarness w;
    QTimer::singleShot(100, [&] { peer.hangUp(); });
    w.connectTo(peer.path());
    QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Connect"));
    QVERIFY(w.messages.isEmpty());
    // The unplug itself brings no message. Clicking Connect again tries a port that is gone, and
    // that failure is reported once.
    w.click("ButtonConnect");
    QCOMPARE(w.messages.size(), 1);
}

void TestWindow::unplugWhileConnected()
{
    PtyPeer peer;
    peer.on("l\r", ">\r\n");
    WindowHarness w;
    w.connectTo(peer.path());
    QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Disconnect"));
    // So long an interval that the timer cannot fire by itself during the test; each tick is sent
    // by hand below, which makes their number exact.
    w.setText("EditInterval", "100000");
    w.click("ButtonStart");
    peer.hangUp();
    emit w.timer()->Timer();
    QCOMPARE(w.get<QPushButton>("ButtonConnect")->text(), QStringLiteral("Connect"));
    QCOMPARE(w.consoleLines().last(), QStringLiteral("Disconnected"));
    // The poll timer goes on doing nothing, as with a closed port.
    QVERIFY(w.timer()->Enabled());
    emit w.timer()->Timer();
    // The second tick finds the port closed already and must not log the disconnect again.
    QCOMPARE(w.consoleLines().count("Disconnected"), 1);
}

// Supplies main() with a QApplication. The moc file is included below it because the Q_OBJECT
// class is defined in this source file and not in a header.
QTEST_MAIN(TestWindow)
#include "tst_window.moc"
