#include "link/client_socket.h"
#include "ui/Unit1.h"
#include "ui/application.h"

#include <QApplication>
#include <QIcon>

namespace {
constexpr int kCloseBoundMs = 500;
}

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(
        brimal::ui::applicationTitle(QCoreApplication::applicationFilePath()));
    QIcon icon;
    icon.addFile(QStringLiteral(":/art/icon-16.png"));
    icon.addFile(QStringLiteral(":/art/icon-32.png"));
    QApplication::setWindowIcon(icon);
    brimal::ui::installMessageBoxExceptionDisplay();

    // Closing the window closes the connection gracefully: the event loop runs
    // on until it is closed (a command given just before still leaves), for
    // half a second at most.
    QApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(&app, &QGuiApplication::lastWindowClosed, &app,
                     [] { brimal::link::quitWhenConnectionsClosed(kCloseBoundMs); });

    TForm1 Form1;
    Form1.show();
    return QApplication::exec();
}
