// Pictures of the window's three pages for the README. It talks to the module
// simulator on 127.0.0.1, so the memo shows real entries; run it by
// scripts/screenshots, inside a network namespace that has only loopback.
#include "protocol/facts.h"
#include "sim/simulator.h"
#include "ui/Unit1.h"
#include "ui/spin_edit.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <functional>

namespace {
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

    brimal::sim::Options options;
    options.port =
        brimal::protocol::kDefaultPort; // as the README says; the namespace is the run's own
    options.quiet = true;
    brimal::sim::Simulator module(options);
    if (!module.start())
        return 1;

    TForm1 form;
    form.IP->setText(QStringLiteral("127.0.0.1"));
    form.port->setValue(module.port());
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
