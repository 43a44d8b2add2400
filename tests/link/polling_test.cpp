#include "link_fixture.h"

#include <QSignalSpy>
#include <QTest>

using namespace brimal;
using namespace brimal::test;

class PollingTest : public QObject {
    Q_OBJECT
private slots:
    void freshCycleConnectsPollsAndDisconnects();
    void refusedModuleSendsNothingAndKeepsStepping();
    void switchedOffBeforeStepFourResumesThere();
    void refusedAddressChangeKeepsStepZero();
    void timerDrivesTheTicks();
};

void PollingTest::freshCycleConnectsPollsAndDisconnects() {
    LoopbackPeer peer;
    RecordedLink rec;
    rec.link.setEndpointSource([&] { return endpointOf(peer); });

    for (int cycle = 1; cycle <= 2; ++cycle) {
        QCOMPARE(rec.link.pollStep(), 0);
        rec.link.PollTimerTick(); // 0: connect
        QTRY_VERIFY(connectTextShown(rec));
        QTRY_COMPARE(peer.accepted(), cycle);
        rec.link.PollTimerTick(); // 1: link check
        rec.link.PollTimerTick(); // 2: nothing
        rec.link.PollTimerTick(); // 3: module type
        rec.link.PollTimerTick(); // 4: serial number
        QTRY_COMPARE(peer.received(), QByteArray("\x01\x03\x04", 3).repeated(cycle));
        rec.link.PollTimerTick(); // 5: disconnect
        QVERIFY(!rec.link.isConnected());
    }
    const QStringList oneCycle{"panel0:Connect to localhost...", "panel1:SEND [14:03:07.125]: 01",
                               "panel1:SEND [14:03:07.125]: 03", "panel1:SEND [14:03:07.125]: 04",
                               "panel0:Disconnect from localhost..."};
    QCOMPARE(rec.events, oneCycle + oneCycle);
    QTRY_COMPARE(peer.openConnections(), 0);
}

void PollingTest::refusedModuleSendsNothingAndKeepsStepping() {
    RecordedLink rec;
    QSignalSpy errors(&rec.link.socket(), &link::AsyncClientSocket::error);
    const quint16 port = refusingPort();
    rec.link.setEndpointSource([port] { return link::Endpoint{"127.0.0.1", int(port)}; });
    for (int tick = 0; tick < 12; ++tick) {
        QCOMPARE(rec.link.pollStep(), tick % 6);
        rec.link.PollTimerTick();
        if (tick % 6 == 0)
            // A new attempt at every step 0 (generous: a sanitised build on a
            // busy machine can be slow to hear of the refusal).
            QTRY_COMPARE_WITH_TIMEOUT(errors.size(), tick / 6 + 1, 20000);
    }
    QVERIFY(rec.events.isEmpty());
    QVERIFY(rec.errorBoxes.isEmpty());
}

void PollingTest::switchedOffBeforeStepFourResumesThere() {
    LoopbackPeer peer;
    RecordedLink rec;
    rec.link.setEndpointSource([&] { return endpointOf(peer); });
    rec.link.setPolling(true);
    rec.link.PollTimerTick();
    QTRY_VERIFY(rec.link.isConnected());
    for (int step = 1; step <= 3; ++step)
        rec.link.PollTimerTick();
    rec.link.setPolling(false);
    QVERIFY(!rec.link.polling());
    QCOMPARE(rec.link.pollStep(), 4);
    QVERIFY(rec.link.isConnected()); // leaving automatic mode keeps the connection

    rec.link.setPolling(true);
    rec.link.PollTimerTick(); // step 4 first
    QTRY_COMPARE(peer.received(), QByteArray("\x01\x03\x04", 3));
    rec.link.PollTimerTick(); // then step 5 closes
    QVERIFY(!rec.link.isConnected());
    QCOMPARE(rec.link.pollStep(), 0);
}

void PollingTest::refusedAddressChangeKeepsStepZero() {
    LoopbackPeer peer;
    RecordedLink rec;
    // A manual connection is left open; polling then wants another port.
    rec.link.sendCommand(endpointOf(peer), std::nullopt);
    QTRY_VERIFY(rec.link.isConnected());
    rec.link.setEndpointSource([&] { return link::Endpoint{peer.host(), peer.port() + 1}; });
    QVERIFY_THROWS_EXCEPTION(Error, rec.link.PollTimerTick());
    QCOMPARE(rec.link.pollStep(), 0);

    // Through the timer the error reaches the exception display, every tick.
    rec.link.setPollInterval(10);
    rec.link.setPolling(true);
    QTRY_VERIFY(rec.errorBoxes.size() >= 2);
    rec.link.setPolling(false);
    QCOMPARE(rec.errorBoxes.first(), "Can't change value while socket is active.");
    QCOMPARE(rec.link.pollStep(), 0);
    QVERIFY(rec.link.isConnected());
}

void PollingTest::timerDrivesTheTicks() {
    RecordedLink rec;
    QCOMPARE(link::ModuleLink::kPollIntervalMs, 2000);
    QVERIFY(!rec.link.polling()); // disabled until automatic mode is on
    rec.link.setEndpointSource([] { return link::Endpoint{"", 0}; });
    rec.link.setPollInterval(10);
    rec.link.setPolling(true);
    QTRY_VERIFY(rec.link.pollStep() >= 3);
    rec.link.setPolling(false);
    const int kept = rec.link.pollStep();
    QTest::qWait(50);
    QCOMPARE(rec.link.pollStep(), kept);
    QCOMPARE(rec.panel0.first(), "Disconnect from ..."); // step 0 with an empty address
}

QTEST_GUILESS_MAIN(PollingTest)
#include "polling_test.moc"
