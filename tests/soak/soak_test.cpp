// The link polling fast against a misbehaving simulator for a while: input
// chatter, garbage and floods after each connect, connections closed or reset
// by the module. Afterwards every byte that reached the link is in the log
// entries, in order: all of them where the module closed the connection, all
// but those the module's kernel never sent where it reset it. And the link
// still works. BRIMAL_SOAK_SECONDS sets the
// length of each of the two phases (default 10).
#include "link/errors.h"
#include "link/module_link.h"
#include "protocol/text/hex.h"
#include "sim/simulator.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QTest>

using namespace brimal;

namespace {

struct ConnectionRecord {
    QByteArray sent;   // what the simulator handed to its socket
    QByteArray logged; // what the log entries show, in order
    bool closedByUs = false;
    qint64 neverSent = -1; // when the module reset the connection: bytes that never left it
};

QByteArray dumpOf(const QString& entry) {
    static const QRegularExpression shape(
        QStringLiteral("^\\d\\d\\.\\d\\d\\.\\d{4} \\d\\d\\D\\d\\d\\D\\d\\d\\.\\d{3}\\r\\nREC: "
                       "([0-9A-F ]*)\\r\\n[^\\r\\n]*\\r\\n$"));
    const auto m = shape.match(entry);
    if (!m.hasMatch())
        return "<malformed entry>";
    return QByteArray::fromHex(m.captured(1).toLatin1());
}

int phaseSeconds() {
    const int s = qEnvironmentVariableIntValue("BRIMAL_SOAK_SECONDS");
    return s > 0 ? s : 10;
}

} // namespace

class SoakTest : public QObject {
    Q_OBJECT
private slots:
    void pollingAgainstAMisbehavingModule_data();
    void pollingAgainstAMisbehavingModule();
};

void SoakTest::pollingAgainstAMisbehavingModule_data() {
    QTest::addColumn<bool>("reset");
    QTest::newRow("module resets connections") << true;
    QTest::newRow("module closes connections") << false;
}

void SoakTest::pollingAgainstAMisbehavingModule() {
    QFETCH(bool, reset);
    sim::Options o;
    o.port = 0;
    o.quiet = true;
    o.chatterMs = 4;
    o.garbage = 257;
    o.flood = 3000;
    (reset ? o.resetAfter : o.closeAfter) = 2;
    for (auto& in : o.inputs)
        in.duration = 0;
    sim::Simulator module(o);
    QVERIFY(module.start());

    QList<ConnectionRecord> records;
    module.setOutputTap([&](int n, const QByteArray& bytes) {
        while (records.size() <= n)
            records.append(ConnectionRecord{});
        records[n].sent += bytes;
    });
    module.setResetTap([&](int n, qint64 unsent) {
        while (records.size() <= n)
            records.append(ConnectionRecord{});
        records[n].neverSent = unsent;
    });

    QStringList errorBoxes;
    const auto previous = setExceptionDisplay([&](const QString& t) { errorBoxes << t; });
    link::ModuleLink link;
    // The name at once, so that each connection's entries follow its connect text.
    link.socket().setPeerNameLookup(
        [](const QHostAddress&, const std::function<void(const QString&)>& done) {
            done(QStringLiteral("module"));
        });
    const link::Endpoint endpoint{QStringLiteral("127.0.0.1"), module.port()};
    link.setEndpointSource([&] { return endpoint; });
    int current = -1;
    qint64 entries = 0;
    connect(&link, &link::ModuleLink::connectionText, &link, [&](const QString& t) {
        if (t.startsWith(QStringLiteral("Connect to")))
            ++current;
    });
    connect(&link, &link::ModuleLink::logEntry, &link, [&](const QString& e) {
        QVERIFY(current >= 0);
        while (records.size() <= current)
            records.append(ConnectionRecord{});
        records[current].logged += dumpOf(e);
        ++entries;
    });

    // The tick handler, driven fast; a deactivation at step 5 is ours.
    QTimer ticks;
    ticks.setInterval(15);
    connect(&ticks, &QTimer::timeout, &link, [&] {
        if (link.pollStep() == link::ModuleLink::kLastPollStep && link.isConnected() &&
            current >= 0)
            records[current].closedByUs = true;
        guarded([&] { link.PollTimerTick(); });
    });
    ticks.start();
    QElapsedTimer running;
    running.start();
    while (running.elapsed() < phaseSeconds() * 1000)
        QTest::qWait(100);
    ticks.stop();
    if (link.isConnected()) {
        records[current].closedByUs = true;
        link.deactivate();
    }
    QTRY_COMPARE(module.clientCount(), 0);
    QTest::qWait(50);

    QVERIFY2(current >= 10, qPrintable(QStringLiteral("only %1 connections").arg(current + 1)));
    QCOMPARE(records.size(), current + 1);
    int whole = 0;
    for (int k = 0; k < records.size(); ++k) {
        const ConnectionRecord& r = records[k];
        // In order and uncorrupted: what was logged is what was sent, or the
        // start of it where the connection ended with bytes still in flight.
        QVERIFY2(r.sent.startsWith(r.logged),
                 qPrintable(QStringLiteral("connection %1: logged %2 of %3 bytes, not a prefix")
                                .arg(k)
                                .arg(r.logged.size())
                                .arg(r.sent.size())));
        if (!reset && !r.closedByUs) {
            // Closed by the module in good order: nothing may be missing.
            QCOMPARE(r.logged.size(), r.sent.size());
            ++whole;
        }
        if (reset && !r.closedByUs && r.neverSent >= 0) {
            // Reset by the module: everything that left it is logged.
            QVERIFY2(
                r.logged.size() == r.sent.size() - r.neverSent,
                qPrintable(QStringLiteral("connection %1: logged %2 of %3 bytes, %4 never sent")
                               .arg(k)
                               .arg(r.logged.size())
                               .arg(r.sent.size())
                               .arg(r.neverSent)));
            ++whole;
        }
    }
    qint64 sent = 0, logged = 0;
    for (const ConnectionRecord& r : records) {
        sent += r.sent.size();
        logged += r.logged.size();
    }
    qInfo("%lld connections, %lld entries, %lld bytes sent, %lld logged, %d checked whole",
          qint64(records.size()), entries, sent, logged, whole);
    QVERIFY(whole > 0);
    QVERIFY(errorBoxes.isEmpty());

    // Still usable: a command connects, the next one is answered.
    const qint64 before = entries;
    link.sendCommand(endpoint, protocol::GetSerial{});
    QTRY_VERIFY(link.isConnected());
    link.sendCommand(endpoint, protocol::GetSerial{});
    QTRY_VERIFY(entries > before);
    QTRY_VERIFY(records[current].logged.contains(QByteArray("\x04\x12\x34", 3)));
    setExceptionDisplay(previous);
}

QTEST_GUILESS_MAIN(SoakTest)
#include "soak_test.moc"
