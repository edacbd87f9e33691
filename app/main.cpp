/*
 * Reads the command line, prepares the window and runs the event loop. Help and version are
 * answered before an application object exists, and a command line that cannot be used ends with
 * exit code 2. Otherwise the settings come first, then the port, the recovery file and the session
 * file, so that later steps build on earlier ones.
 */
#include "app/form1.h"
#include "session/recovery_file.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSettings>
#include <cstdio>
#include <cstring>

namespace {

// Used for both parsers, so the early help text lists the same options as the real parse.
void describe(QCommandLineParser &parser, QCommandLineOption &open, QCommandLineOption &reset)
{
    parser.setApplicationDescription(
        QStringLiteral("Tunes and tests a closed-loop servo controller over a serial port."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(QStringLiteral("port"),
                                 QStringLiteral("Serial port to offer first (COM3, /dev/ttyUSB0)."),
                                 QStringLiteral("[PORT]"));
    parser.addOption(open);
    parser.addOption(reset);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName(QStringLiteral("Velmor"));
    QCoreApplication::setApplicationName(QStringLiteral("velmor"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VELMOR_VERSION));
    QCommandLineOption open(QStringLiteral("open"),
                            QStringLiteral("Open a session file's runs for review."),
                            QStringLiteral("SESSION.json"));
    QCommandLineOption reset(QStringLiteral("reset-settings"),
                             QStringLiteral("Forget the remembered settings."));
    // --help and --version work without a display.
    for (int i = 1; i < argc; ++i) {
        // strcmp gives 0 for equal texts, hence the negation. The first match decides: "--version
        // --help" prints the version.
        const bool help = !std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h");
        if (help || !std::strcmp(argv[i], "--version") || !std::strcmp(argv[i], "-v")) {
            QCommandLineParser parser;
            describe(parser, open, reset);
            // Without an application object the parser does not know the program's name.
            const QString text =
                help ? parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                 QStringLiteral("velmor"))
                     : QStringLiteral("velmor %1\n").arg(VELMOR_VERSION);
            std::fputs(qPrintable(text), stdout);
            return 0;
        }
    }

    QApplication app(argc, argv);
    QCommandLineParser parser;
    describe(parser, open, reset);
    // parse() reports errors instead of ending the program as process() would. An empty error text
    // here means that more than one port was given.
    if (!parser.parse(app.arguments()) || parser.positionalArguments().size() > 1) {
        const QString why = parser.errorText().isEmpty()
                                ? QStringLiteral("At most one port can be given.")
                                : parser.errorText();
        std::fprintf(stderr, "velmor: %s\n\n%s", qPrintable(why), qPrintable(parser.helpText()));
        return 2;
    }
    if (parser.isSet(reset)) {
        // Finds its storage by the organization and application names set above. It is emptied and
        // written out before the form opens its own QSettings.
        QSettings settings;
        settings.clear();
        settings.sync();
    }

    // Declared after app and therefore destroyed before it: widgets need a living application
    // object.
    TForm1 form;
    form.UseSettings(std::make_unique<QSettings>());
    // A port named on the command line wins over the remembered one.
    if (!parser.positionalArguments().isEmpty())
        form.PresetPort(parser.positionalArguments().first());
    form.show();
    form.UseRecoveryFile(velmor::RecoveryFile::standardPath());
    if (parser.isSet(open))
        form.OpenSessionFile(parser.value(open));
    return app.exec();
}
