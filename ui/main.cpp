/*
 * Takes the program from its command line to the event loop. A parse error wins over help, help
 * over version, and the language check comes last; these exits all happen before a QApplication
 * exists. After that the language is loaded, the application's name and icon are set, and the
 * window gets its starting address and port before it is shown. Exit status 2 means unusable
 * arguments, 1 texts that did not load.
 */
#include "lang/console_text.h"
#include "lang/language.h"
#include "ui/Unit1.h"
#include "ui/application.h"
#include "ui/spin_edit.h"
#include "ui/start_text.h"

#include <QApplication>
#include <QIcon>
#include <QLineEdit>

using brimal::ui::showStartText;
using brimal::ui::StartStream;

int main(int argc, char* argv[]) {
    // Read before the GUI starts, so that --help and --version need no display.
    brimal::lang::useUtf8Console();
    const QStringList arguments = brimal::lang::commandLineArguments(argc, argv);
    const brimal::ui::StartArguments start = brimal::ui::parseStartArguments(arguments);
    if (!start.error.isEmpty()) {
        showStartText(StartStream::Error,
                      QStringLiteral("brimal-terminal: %1\nTry 'brimal-terminal --help'.\n")
                          .arg(start.error));
        return 2;
    }
    if (start.help) {
        showStartText(StartStream::Output, brimal::ui::startHelpText());
        return 0;
    }
    if (start.version) {
        showStartText(StartStream::Output,
                      QStringLiteral("brimal-terminal %1\n").arg(brimal::ui::applicationVersion()));
        return 0;
    }

    // A language without texts is a usage error, found before any display is needed.
    const QString language = brimal::lang::requestedLanguage(arguments);
    // An empty language skips this check and reaches useLanguage() as it is.
    if (!language.isEmpty() && !brimal::lang::availableLanguages().contains(language)) {
        showStartText(
            StartStream::Error,
            QStringLiteral("brimal-terminal: no texts in '%1'\nTry 'brimal-terminal --help'.\n")
                .arg(language));
        return 2;
    }

    // Qt keeps a reference to argc and may strip its own options from argv, so both must outlive
    // app.
    QApplication app(argc, argv);
    if (!brimal::lang::useLanguage(language)) {
        showStartText(
            StartStream::Error,
            QStringLiteral("brimal-terminal: the texts in '%1' cannot be loaded\n").arg(language));
        return 1;
    }
    // applicationFilePath() needs the QApplication created above.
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

    // Declared after app, so it is destroyed first: no widget may outlive the QApplication.
    TForm1 Form1;
    // Without an address or port argument, the form keeps its own initial value.
    if (start.address)
        Form1.IP->setText(*start.address);
    if (start.port)
        Form1.port->setValue(*start.port);
    Form1.show();
    return QApplication::exec();
}
