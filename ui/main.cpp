#include "ui/Unit1.h"
#include "ui/application.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(
        brimal::ui::applicationTitle(QCoreApplication::applicationFilePath()));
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
