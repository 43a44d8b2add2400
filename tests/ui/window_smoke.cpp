// The real window, run beside the programs of an unpacked Windows zip so that
// it loads that zip's DLLs and plugins and nothing else (no Qt Test): asks the
// module at ADDRESS PORT for its serial number through the button, and prints
// the log once a decoded reply is in it. scripts/windows --test runs it
// against the Linux simulator.
#include "ui/Unit1.h"
#include "ui/spin_edit.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QThread>

#include <cstdio>

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 3) {
        std::fputs("usage: window_smoke ADDRESS PORT\n", stderr);
        return 2;
    }
    TForm1 form;
    form.IP->setText(arguments[1]);
    form.port->setValue(arguments[2].toInt());
    form.show();

    // Bounds only for a simulator that never answers.
    const QDeadlineTimer deadline(10000);
    const auto waitFor = [&](const auto& done) {
        while (!done() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            QThread::msleep(5);
        }
    };
    // As the operator does: the first click connects, the second sends.
    form.b4->click();
    waitFor([&] { return form.link()->isConnected(); });
    form.b4->click();
    const QString decoded = QString::fromUtf8("Серийный номер изделия");
    QString log;
    waitFor([&] {
        form.flushLog();
        log = form.Memo1->toPlainText();
        return log.contains(decoded);
    });
    std::fputs(log.toUtf8().constData(), stdout);
    std::fputs("\n", stdout);
    return log.contains(decoded) ? 0 : 1;
}
