#include "ui/application.h"

#include "link/client_socket.h"
#include "link/errors.h"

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

void quitAfterLastWindowAndConnection() {
    constexpr int kCloseBoundMs = 500;
    QGuiApplication::setQuitOnLastWindowClosed(false);
    QObject::connect(qGuiApp, &QGuiApplication::lastWindowClosed, qGuiApp,
                     [] { link::quitWhenConnectionsClosed(kCloseBoundMs); });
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
