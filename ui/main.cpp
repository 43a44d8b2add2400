#include "lang/console_text.h"
#include "lang/language.h"
#include "ui/Unit1.h"
#include "ui/application.h"
#include "ui/spin_edit.h"

#include <QApplication>
#include <QIcon>
#include <QLineEdit>

#include <cstdio>

int main(int argc, char* argv[]) {
    // Read before the GUI starts, so that --help and --version need no display.
    brimal::lang::useUtf8Console();
    const QStringList arguments = brimal::lang::commandLineArguments(argc, argv);
    const brimal::ui::StartArguments start = brimal::ui::parseStartArguments(arguments);
    if (!start.error.isEmpty()) {
        std::fprintf(stderr, "brimal-terminal: %s\nTry 'brimal-terminal --help'.\n",
                     start.error.toUtf8().constData());
        return 2;
    }
    if (start.help) {
        std::fputs(brimal::ui::startHelpText().toUtf8().constData(), stdout);
        return 0;
    }
    if (start.version) {
        std::printf("brimal-terminal %s\n", brimal::ui::applicationVersion().toUtf8().constData());
        return 0;
    }

    // A language without texts is a usage error, found before any display is needed.
    const QString language = brimal::lang::requestedLanguage(arguments);
    if (!language.isEmpty() && !brimal::lang::availableLanguages().contains(language)) {
        std::fprintf(stderr, "brimal-terminal: no texts in '%s'\nTry 'brimal-terminal --help'.\n",
                     language.toUtf8().constData());
        return 2;
    }

    QApplication app(argc, argv);
    if (!brimal::lang::useLanguage(language)) {
        std::fprintf(stderr, "brimal-terminal: the texts in '%s' cannot be loaded\n",
                     language.toUtf8().constData());
        return 1;
    }
    QCoreApplication::setApplicationName(
        brimal::ui::applicationTitle(QCoreApplication::applicationFilePath()));
    QCoreApplication::setApplicationVersion(brimal::ui::applicationVersion());
    // The installed desktop entry's id (packaging/CMakeLists.txt), so that
    // window managers match the window to the entry and its icon.
    QGuiApplication::setDesktopFileName(QStringLiteral(BRIMAL_APP_ID));
    QIcon icon;
    icon.addFile(QStringLiteral(":/art/icon-16.png"));
    icon.addFile(QStringLiteral(":/art/icon-32.png"));
    QApplication::setWindowIcon(icon);
    brimal::ui::installMessageBoxExceptionDisplay();

    brimal::ui::quitAfterLastWindowAndConnection();

    TForm1 Form1;
    if (start.address)
        Form1.IP->setText(*start.address);
    if (start.port)
        Form1.port->setValue(*start.port);
    Form1.show();
    return QApplication::exec();
}
