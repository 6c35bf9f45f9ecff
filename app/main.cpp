/*
 * Starts the program: reads the command line, fills VORNIK_OPTIONS and hands it to theApp. The
 * arguments may be parsed twice, first without a window system for help and version, then in full,
 * and both passes share AddOptions so that they accept the same options.
 */
#include "app/CVornikApp.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstring>

namespace {

void SetIdentity() {
    QCoreApplication::setOrganizationName(QStringLiteral("Vornik"));
    QCoreApplication::setApplicationName(QStringLiteral("Vornik"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VORNIK_VERSION));
}

void AddOptions(QCommandLineParser& parser) {
    parser.setApplicationDescription(
        QStringLiteral("Checks flash cards and USB drives through their raw block device."));
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addOption({QStringLiteral("demo"),
                      QStringLiteral("Create (once) and open the demo card image from the cache folder.")});
    parser.addOption({QStringLiteral("no-demo"),
                      QStringLiteral("Do not offer the demo card when no removable drive is found.")});
    parser.addPositionalArgument(
        QStringLiteral("drive"),
        QStringLiteral("Disk device or image file to offer first (e.g. /dev/sdb, card.img)."),
        QStringLiteral("[DEVICE-OR-IMAGE...]"));
}

// --version and --help are answered before the window system is opened, so they work in a
// terminal without a display. QCommandLineParser prints the answer and exits.
void AnswerWithoutDisplay(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        // Whole words are compared, so other arguments simply wait for the full parse in main.
        for (const char* psz : {"--version", "-v", "--help", "-h", "--help-all", "-?"}) {
            if (std::strcmp(argv[i], psz) == 0) {
                QCoreApplication app(argc, argv);
                SetIdentity();
                QCommandLineParser parser;
                AddOptions(parser);
                parser.process(app);
                // Reached when the parser takes the word as a positional argument, as in "-- -h".
                // The core application is destroyed here, before main creates QApplication; the
                // two must not coexist.
                return;
            }
        }
    }
}

} // namespace

int main(int argc, char* argv[]) {
    AnswerWithoutDisplay(argc, argv);
    QApplication app(argc, argv);
    SetIdentity();
    QCommandLineParser parser;
    AddOptions(parser);
    // Comes after QApplication has taken Qt's own arguments out of argv; an unknown option ends
    // the program here.
    parser.process(app);

    VORNIK_OPTIONS options;
    options.drives = parser.positionalArguments();
    options.bDemo = parser.isSet(QStringLiteral("demo"));
    // Offering the demo card is the default, so the switch is inverted; --demo is read
    // independently of it.
    options.bDemoWhenEmpty = !parser.isSet(QStringLiteral("no-demo"));
    theApp.InitInstance(options);
    return 0;
}
