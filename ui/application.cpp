#include "ui/application.h"

#include "lang/language.h"
#include "link/client_socket.h"
#include "link/errors.h"
#include "link/host_port.h"
#include "protocol/version.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFileInfo>
#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QMessageBox>

namespace brimal::ui {

QString applicationTitle(const QString& executablePath) {
    const QString name = QFileInfo(executablePath).fileName();
    const QString stem = name.left(name.indexOf(u'.'));
    if (stem.isEmpty())
        return stem;
    return stem.left(1) + stem.mid(1).toLower();
}

QString applicationVersion() {
    return QStringLiteral(BRIMAL_VERSION);
}

void installMessageBoxExceptionDisplay() {
    setExceptionDisplay([](const QString& text) {
        QMessageBox box(QMessageBox::Critical, QCoreApplication::applicationName(), text,
                        QMessageBox::Ok);
        box.exec();
    });
}

namespace {
// The command-line options of QGuiApplication and QApplication, taken by them.
constexpr const char* kQtValueOptions[] = {"platform",
                                           "platformpluginpath",
                                           "platformtheme",
                                           "plugin",
                                           "qmljsdebugger",
                                           "qwindowgeometry",
                                           "qwindowicon",
                                           "qwindowtitle",
                                           "session",
                                           "display",
                                           "geometry",
                                           "title",
                                           "name",
                                           "style",
                                           "stylesheet",
                                           "visual",
                                           "im",
                                           "inputstyle"};
constexpr const char* kQtFlagOptions[] = {"reverse", "widgetcount", "nograb",
                                          "dograb",  "sync",        "testability"};
} // namespace

QString startHelpText() {
    return QStringLiteral(
        "Usage: brimal-terminal [options] [ADDRESS[:PORT]]\n"
        "The terminal for the Brimal Ethernet I/O module (four digital inputs).\n"
        "ADDRESS and PORT fill \"IP modul:\" and \"Port:\" at start (port 20..64000).\n"
        "\n"
        "Options:\n"
        "  --lang LANG      the language of the texts: ru (the default, the module's\n"
        "                   own) or en; or BRIMAL_LANG=LANG in the environment\n"
        "  -h, --help       this text\n"
        "  -V, --version    the program's version\n"
        "Qt's own options (-platform, -style, ...) are taken as usual.\n");
}

StartArguments parseStartArguments(const QStringList& arguments) {
    StartArguments result;
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help(QStringList{QStringLiteral("h"), QStringLiteral("help")});
    const QCommandLineOption version(QStringList{QStringLiteral("V"), QStringLiteral("version")});
    // Taken by main() once the application exists (lang/language.h).
    const QCommandLineOption language(QString::fromLatin1(lang::kLanguageOption), {},
                                      QStringLiteral("LANG"));
    parser.addOptions({help, version, language});
    for (const char* name : kQtValueOptions) {
        QCommandLineOption o(QString::fromLatin1(name), {}, QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    for (const char* name : kQtFlagOptions) {
        QCommandLineOption o(QString::fromLatin1(name));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    if (!parser.parse(arguments)) {
        result.error = parser.errorText();
        return result;
    }
    result.help = parser.isSet(help);
    result.version = parser.isSet(version);
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1) {
        result.error = QCoreApplication::translate("Terminal", "one ADDRESS[:PORT] at most");
    } else if (positional.size() == 1) {
        // The port field's range.
        constexpr long long kLowestPort = 20, kHighestPort = 64000;
        const std::optional<link::HostPort> target = link::splitHostPort(positional.first());
        if (!target ||
            (target->port && (*target->port < kLowestPort || *target->port > kHighestPort))) {
            result.error =
                QCoreApplication::translate("Terminal", "'%1' is not ADDRESS[:PORT] (PORT %2..%3)")
                    .arg(positional.first())
                    .arg(kLowestPort)
                    .arg(kHighestPort);
        } else {
            result.address = target->host;
            if (target->port)
                result.port = static_cast<int>(*target->port);
        }
    }
    return result;
}

void quitAfterLastWindowAndConnection() {
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, qGuiApp,
                     [] { link::quitWhenConnectionsClosed(); });
}

QFont windowFont() {
    static const bool registered = [] {
        for (const char* path :
             {"/usr/share/wine/fonts/tahoma.ttf", "/usr/share/fonts/truetype/wine/tahoma.ttf"})
            if (QFileInfo::exists(QString::fromLatin1(path)) &&
                QFontDatabase::addApplicationFont(QString::fromLatin1(path)) >= 0)
                return true;
        return false;
    }();
    (void)registered;
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    return font;
}

} // namespace brimal::ui
