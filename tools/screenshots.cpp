// Pictures of the window's three pages for the README. It talks to a module
// stand-in of its own on 127.0.0.1, so the memo shows real entries; run it by
// scripts/screenshots, inside a network namespace that has only loopback.
#include "protocol/module.h"
#include "ui/Unit1.h"
#include "ui/spin_edit.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

using namespace brimal::protocol;

namespace {
QByteArray toBytes(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), qsizetype(f.size()));
}

void runSteps(std::vector<std::function<void()>> steps, int gapMs) {
    auto* i = new std::size_t(0);
    auto* timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, [=] {
        if (*i < steps.size())
            steps[(*i)++]();
    });
    timer->start(gapMs);
}
} // namespace

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    const QDir out(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("."));

    QTcpServer module;
    module.listen(QHostAddress::LocalHost, 0);
    QObject::connect(&module, &QTcpServer::newConnection, [&] {
        QTcpSocket* peer = module.nextPendingConnection();
        auto* parser = new CommandParser;
        QObject::connect(peer, &QTcpSocket::readyRead, [peer, parser] {
            const QByteArray in = peer->readAll();
            parser->feed(Bytes(reinterpret_cast<const std::uint8_t*>(in.data()), std::size_t(in.size())),
                         [peer](const Frame& f) {
                             switch (f.front()) {
                             case 0x01: peer->write(toBytes(replies::linkCheck())); break;
                             case 0x03: peer->write(toBytes(replies::moduleType(3, 1, 2))); break;
                             case 0x04: peer->write(toBytes(replies::serialNumber(4660))); break;
                             default: break;
                             }
                         });
        });
    });

    TForm1 form;
    form.IP->setText(QStringLiteral("127.0.0.1"));
    form.port->setValue(module.serverPort());
    form.show();
    const auto shoot = [&](QWidget* page, const char* file) {
        form.PageControl1->setCurrentWidget(page);
        form.flushLog();
        form.grab().save(out.filePath(QString::fromLatin1(file)));
    };
    runSteps({[&] { form.b1->click(); }, [&] { form.b1->click(); }, [&] { form.b3->click(); },
              [&] { form.b4->click(); }, [&] { shoot(form.TabSheet1, "page-main.png"); },
              [&] { shoot(form.TabSheet2, "page-inputs.png"); },
              [&] { shoot(form.TabSheet3, "page-about.png"); }, [&] { app.quit(); }},
             300);
    return QApplication::exec();
}
