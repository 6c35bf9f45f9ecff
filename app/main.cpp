#include "app/CVornikApp.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Vornik"));
    QCoreApplication::setApplicationName(QStringLiteral("Vornik"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.2a"));

    QCommandLineParser parser;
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
    parser.process(app);

    VORNIK_OPTIONS options;
    options.drives = parser.positionalArguments();
    options.bDemo = parser.isSet(QStringLiteral("demo"));
    options.bDemoWhenEmpty = !parser.isSet(QStringLiteral("no-demo"));
    theApp.InitInstance(options);
    return 0;
}
