// brimal-gateway against hostile modules and hostile controllers: peers that
// send nothing but junk, bursts of commands, payloads too large to read.
#include "support/junk_peer.h"
#include "tests/gateway/gateway_harness.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>

using namespace brimal::test;

namespace {

const QString kAll = kPrefix + QStringLiteral("/#");

// A module on loopback that answers what the gateway asks at connect, then,
// from the first link check on, reports input changes without end, as fast
// as the gateway takes them, and answers each link check behind what it
// has already queued.
class FloodingModule : public QObject {
public:
    FloodingModule() {
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                connect(client, &QTcpSocket::readyRead, client, [this, client] { answer(client); });
                connect(client, &QTcpSocket::bytesWritten, client,
                        [this, client] { topUp(client); });
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            }
        });
        server_.listen(QHostAddress::LocalHost);
        for (int i = 0; i < 4096; ++i)
            reports_.append(char(0x31)).append(char(i % 4)).append(char((i / 4) % 2));
    }
    [[nodiscard]] quint16 port() const { return server_.serverPort(); }
    [[nodiscard]] int linkChecks() const { return linkChecks_; }
    [[nodiscard]] qint64 flooded() const { return flooded_; }

private:
    void answer(QTcpSocket* client) {
        QByteArray& in = input_[client];
        in += client->readAll();
        while (!in.isEmpty()) {
            const auto code = static_cast<std::uint8_t>(in.at(0));
            const qsizetype length = code == 0x31 ? 2 : code == 0x30 ? 4 : 1;
            if (in.size() < length)
                return;
            switch (code) {
            case 0x01:
                ++linkChecks_;
                flooding_ = true;
                client->write(QByteArray(1, char(0x01)));
                break;
            case 0x03:
                client->write(QByteArray::fromHex("0301000100"));
                break;
            case 0x04:
                client->write(QByteArray::fromHex("040102"));
                break;
            case 0x32:
                client->write(QByteArray::fromHex("3200000000"));
                break;
            case 0x31:
                client->write(QByteArray::fromHex("31") + in.mid(1, 1) +
                              QByteArray::fromHex("000105"));
                break;
            default:
                break;
            }
            in.remove(0, length);
        }
        topUp(client);
    }
    void topUp(QTcpSocket* client) {
        while (flooding_ && client->state() == QAbstractSocket::ConnectedState &&
               client->bytesToWrite() < 4 * reports_.size()) {
            client->write(reports_);
            flooded_ += reports_.size();
        }
    }

    QTcpServer server_;
    QByteArray reports_;
    QHash<QTcpSocket*, QByteArray> input_;
    bool flooding_ = false;
    int linkChecks_ = 0;
    qint64 flooded_ = 0;
};

} // namespace

class GatewayFloodTest : public QObject {
    Q_OBJECT
private slots:
    void junkFromModulesStaysBounded();
    void everyCommandOfABurstGetsOneResult();
    void aFloodDoesNotStarveItsLinkChecks();
    void theDroppedCountLeavesRoomForEvents();
};

// Four peers that answer nothing and send junk without end, beside a quiet
// module: each junk read is one event of at most 256 bytes in hex (the
// rest counted as skipped), what the gateway holds stays bounded, and the
// quiet module's changes still arrive.
void GatewayFloodTest::junkFromModulesStaysBounded() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    JunkPeer peers[4];
    QList<ModuleAt> modules{{"quiet", sim.port(1)}};
    for (int i = 0; i < 4; ++i)
        modules.append({QStringLiteral("junk%1").arg(i + 1), peers[i].port()});
    GatewayProcess gateway;
    // A reply timeout long enough that the junk is read for a while before
    // the peers count as silent and are connected to again.
    // Under AddressSanitizer freed memory is held in a quarantine of 256 MB
    // by default, which a gigabyte of junk fills: a small one keeps the RSS
    // about what the gateway itself holds.
    const QStringList environment =
        kSanitized ? QStringList{QStringLiteral("ASAN_OPTIONS=") +
                                 QString::fromLocal8Bit(qgetenv("ASAN_OPTIONS")) +
                                 QStringLiteral(":quarantine_size_mb=16")}
                   : QStringList{};
    QVERIFY(
        gateway.start(broker.port(), modules,
                      {.heartbeatMs = 3000, .replyTimeoutMs = 2500, .environment = environment}));
    EXPECT_MODULE(probe, "quiet", {"online", "0000"});

    qint64 peakKb = 0;
    int toggles = 0;
    QByteArray inputs = "0000";
    const auto junkRead = [&] {
        qint64 total = 0;
        for (const JunkPeer& peer : peers)
            total += peer.written();
        return total;
    };
    // 1 GB of junk offered, or 8 s, whichever comes first; the quiet module
    // changes an input every half second meanwhile.
    QElapsedTimer clock;
    clock.start();
    while (junkRead() < 1024 * 1024 * 1024 && clock.elapsed() < 8000) {
        waitUntil([] { return false; }, 500);
        peakKb = std::max(peakKb, gateway.residentKb());
        inputs[toggles % 4] = inputs[toggles % 4] == '0' ? '1' : '0';
        sim.command(QStringLiteral("set %1 %2").arg(toggles % 4).arg(inputs.at(toggles % 4)));
        ++toggles;
    }
    EXPECT_MODULE(probe, "quiet", {"online", inputs}, 10000);
    peakKb = std::max(peakKb, gateway.residentKb());
    QVERIFY(gateway.running());

    qsizetype junkEvents = 0;
    for (const MqttMessage& m : probe.messages()) {
        if (!m.topic.endsWith("/event") || !m.topic.contains("/junk"))
            continue;
        ++junkEvents;
        QVERIFY2(m.payload.size() <= 2048, qPrintable(QString::number(m.payload.size())));
        const QJsonObject event = QJsonDocument::fromJson(m.payload).object();
        const qsizetype shown = (event.value("hex").toString().size() + 1) / 3;
        QVERIFY2(shown >= 1 && shown <= 256, m.payload.constData());
    }
    QVERIFY2(junkEvents > 0, qPrintable(gateway.errors()));
    qInfo("peak RSS %lld KB, %lld MB of junk offered, %lld junk events received", peakKb,
          junkRead() / (1024 * 1024), static_cast<long long>(junkEvents));
    const qint64 boundKb = (kSanitized ? 400 : 64) * 1024;
    QVERIFY2(peakKb > 0 && peakKb < boundKb,
             qPrintable(QStringLiteral("peak RSS %1 KB after %2 MB of junk offered")
                            .arg(peakKb)
                            .arg(junkRead() / (1024 * 1024))));
}

// 1,000 commands to ten modules at once: each gets exactly one result,
// however full the broker's window. A payload over 4 KB is refused unread,
// even one the gateway would take if it were read.
void GatewayFloodTest::everyCommandOfABurstGetsOneResult() {
    constexpr int kModules = 10;
    constexpr int kPerModule = 100;
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, kModules);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kAll));
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules, {.allowCommands = true}));
    for (int k = 1; k <= kModules; ++k)
        EXPECT_MODULE(probe, QStringLiteral("m%1").arg(k), {"online", "0000"});

    // Module k's input n is set k*100+i times in turn; the results are
    // counted per module.
    const auto resultsOf = [&](int k) {
        qsizetype count = 0;
        for (int n = 0; n < 4; ++n)
            count += probe
                         .messages(topicOf(QStringLiteral("m%1").arg(k),
                                           QStringLiteral("input/%1/config/result").arg(n)))
                         .size();
        return count;
    };
    for (int i = 0; i < kPerModule; ++i)
        for (int k = 1; k <= kModules; ++k)
            QVERIFY(probe.publish(topicOf(QStringLiteral("m%1").arg(k),
                                          QStringLiteral("input/%1/config/set").arg(i % 4)),
                                  QStringLiteral(R"({"processing": %1, "duration": %2})")
                                      .arg(i % 2 ? "true" : "false")
                                      .arg(i % 200)
                                      .toUtf8()));
    const auto allResults = [&] {
        qsizetype total = 0;
        for (int k = 1; k <= kModules; ++k)
            total += resultsOf(k);
        return total;
    };
    QVERIFY2(probe.waitFor(
                 [&](const QList<MqttMessage>&) { return allResults() >= kModules * kPerModule; },
                 30000),
             qPrintable(QStringLiteral("%1 results of %2\n%3")
                            .arg(allResults())
                            .arg(kModules * kPerModule)
                            .arg(gateway.errors())));
    for (int k = 1; k <= kModules; ++k)
        QCOMPARE(resultsOf(k), kPerModule);
    QVERIFY2(!gateway.errors().contains("could not publish"), qPrintable(gateway.errors()));

    // A well-formed command padded past the limit: refused, not carried out.
    const QString setInput = topicOf("m1", "input/3/config/set");
    const QString result = topicOf("m1", "input/3/config/result");
    const qsizetype before = probe.messages(result).size();
    const QString statusBefore = sim.status();
    QVERIFY(probe.publish(setInput, R"({"processing": true,)" + QByteArray(1024 * 1024, ' ') +
                                        R"("duration": 77})"));
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) { return probe.messages(result).size() > before; }));
    const QJsonObject refused =
        QJsonDocument::fromJson(probe.messages(result).constLast().payload).object();
    QCOMPARE(refused.value("ok"), false);
    QCOMPARE(refused.value("error").toString(), QStringLiteral("payload over 4096 bytes"));
    QVERIFY(!sim.status().contains("bounce 77 x"));
    QCOMPARE(sim.status().section("clients", 0, 0), statusBefore.section("clients", 0, 0));
    gateway.signal(SIGTERM);
    QCOMPARE(gateway.waitForExit(5000), 0);
}

// A module that reports without end still answers its link checks, behind
// its own reports: it stays online, link check after link check.
void GatewayFloodTest::aFloodDoesNotStarveItsLinkChecks() {
    TestBroker broker;
    START(broker);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    // Only the status: the events are the flood itself.
    QVERIFY(probe.subscribe(topicOf("flooder", "status")));
    FloodingModule module;
    GatewayProcess gateway;
    const int replyTimeoutMs = kSanitized ? 1000 : 250;
    QVERIFY(gateway.start(broker.port(), {{"flooder", module.port()}},
                          {.heartbeatMs = replyTimeoutMs + 50, .replyTimeoutMs = replyTimeoutMs}));
    QVERIFY(probe.waitForPayload(topicOf("flooder", "status"), "online"));
    QVERIFY2(waitUntil([&] { return module.linkChecks() >= 12; }, 30000),
             qPrintable(gateway.errors()));
    qInfo("%d link checks answered behind %lld MB of reports", module.linkChecks(),
          module.flooded() / (1024 * 1024));
    QVERIFY(module.flooded() > 1024 * 1024);
    QVERIFY2(!gateway.errors().contains("flooder: offline"), qPrintable(gateway.errors()));
    QCOMPARE(probe.lastPayload(topicOf("flooder", "status")), QByteArray("online"));
}

// Modules that change faster than the pace lets go drop events, and their
// counts of them change with nearly every event: the counts wait behind the
// events they count, so that the pace still carries events rather than
// counts.
void GatewayFloodTest::theDroppedCountLeavesRoomForEvents() {
    TestBroker broker;
    START(broker);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/+/event")));
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/+/dropped")));
    constexpr int kModules = 200;
    SimProcess sim;
    // No bounce time: every toggle is reported, 2,000 a second in all.
    QVERIFY2(sim.start(kModules, {"--chatter", "100", "--input", "0:0:1:0", "--input", "1:0:1:0",
                                  "--input", "2:0:1:0", "--input", "3:0:1:0"}),
             qPrintable(sim.errorString()));
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), modules,
                          {.heartbeatMs = 5000, .replyTimeoutMs = 4000, .maxRate = 3000}));
    const auto counts = [&] {
        qsizetype n = 0;
        for (const MqttMessage& m : probe.messages())
            n += m.topic.endsWith(QStringLiteral("/dropped")) && !m.payload.isEmpty() ? 1 : 0;
        return n;
    };
    // From the first count of dropped events on, for 3 s (before the counts
    // waited behind the events: 3,289 counts beside 371 events; now about
    // one count a module beside 2,900 events).
    QVERIFY2(waitUntil([&] { return counts() > 0; }, 30000), qPrintable(gateway.errors()));
    probe.clear();
    QTest::qWait(3000);
    const qsizetype dropped = counts();
    const qsizetype events = probe.messages().size() - dropped;
    qInfo("%lld events and %lld counts of dropped events in 3 s", static_cast<long long>(events),
          static_cast<long long>(dropped));
    QVERIFY2(events > 2 * dropped, qPrintable(QString::number(events)));
}

QTEST_GUILESS_MAIN(GatewayFloodTest)
#include "gateway_flood_test.moc"
