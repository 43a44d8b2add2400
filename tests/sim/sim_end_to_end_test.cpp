// The module link polling the simulator, as the terminal's automatic mode does.
#include "link/module_link.h"
#include "sim/simulator.h"

#include <QTest>

using namespace brimal;

class SimEndToEndTest : public QObject {
    Q_OBJECT
private slots:
    void pollingCyclesAgainstTheSimulator();
};

void SimEndToEndTest::pollingCyclesAgainstTheSimulator() {
    sim::Options o;
    o.port = 0;
    o.quiet = true;
    o.inputs[2].duration = 0;
    sim::Simulator module(o);
    QVERIFY(module.start());

    link::ModuleLink link;
    QStringList entries, statuses;
    connect(&link, &link::ModuleLink::logEntry, &link, [&](const QString& e) { entries << e; });
    connect(&link, &link::ModuleLink::sendStatus, &link, [&](const QString& s) { statuses << s; });
    link.setEndpointSource([&] { return link::Endpoint{"127.0.0.1", module.port()}; });

    for (int cycle = 0; cycle < 2; ++cycle) {
        link.PollTimerTick(); // connect
        QTRY_VERIFY(link.isConnected());
        for (int step = 1; step <= 4; ++step) {
            link.PollTimerTick();
            const qsizetype before = entries.size();
            if (step != 2)
                QTRY_COMPARE(entries.size(), before + 1);
        }
        if (cycle == 0) {
            module.setInput(2, true); // an unsolicited report while connected
            QTRY_VERIFY(
                entries.last().contains(QString::fromUtf8("Изменилось состояние входа 2: 1")));
        }
        link.PollTimerTick(); // disconnect
        QVERIFY(!link.isConnected());
    }
    const QString log = entries.join(QString());
    QCOMPARE(log.count(QString::fromUtf8("Получен ответ на проверку связи")), 2);
    QCOMPARE(log.count(QString::fromUtf8("Тип модуля (ver.1.2): Brimal-1")), 2);
    QCOMPARE(log.count(QString::fromUtf8("Серийный номер изделия: 4660")), 2);
    QCOMPARE(statuses.size(), 6);
    QTRY_COMPARE(module.clientCount(), 0);
}

QTEST_GUILESS_MAIN(SimEndToEndTest)
#include "sim_end_to_end_test.moc"
