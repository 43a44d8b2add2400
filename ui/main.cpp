#include "ui/Unit1.h"
#include "ui/application.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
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
    Form1.show();
    return QApplication::exec();
}
