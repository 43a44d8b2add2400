// The metrics' text as Prometheus reads it: label values escaped, histogram
// buckets cumulative with their bounds inclusive, every family named once
// with its HELP and TYPE (promtool's own check), and the process figures;
// and the endpoint's bound on the texts that slow readers hold.
#include "gateway/metrics.h"
#include "gateway/metrics_server.h"

#include <QDateTime>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTest>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

using namespace brimal::gateway;

namespace {

// promtool's verdict on `text`: empty when it accepts it.
QString promtoolComplaint(const QByteArray& text) {
    QProcess promtool;
    promtool.start(QStandardPaths::findExecutable(QStringLiteral("promtool")),
                   {QStringLiteral("check"), QStringLiteral("metrics")});
    if (!promtool.waitForStarted(5000))
        return QStringLiteral("promtool did not start");
    promtool.write(text);
    promtool.closeWriteChannel();
    if (!promtool.waitForFinished(30000))
        return QStringLiteral("promtool did not finish");
    if (promtool.exitStatus() == QProcess::NormalExit && promtool.exitCode() == 0)
        return {};
    return QString::fromUtf8(promtool.readAllStandardOutput() + promtool.readAllStandardError());
}

GatewayMetrics twoModules() {
    GatewayMetrics g;
    g.brokerConnected = true;
    g.publishes = 1234;
    g.windowUsed = 0.25;
    g.maxRate = 2000;
    g.publishWait.record(0.005);
    g.publishWait.record(45);
    g.publishWait.record(3600); // past every bound
    g.modulesConfigured = 2;
    ModuleMetrics& door = g.modules.emplace_back();
    door.name = QStringLiteral("hall-1/door-1");
    door.up = true;
    door.reconnects = 2;
    door.reports = 17;
    door.eventsDropped = 3;
    door.inputs = {std::uint8_t{1}, std::uint8_t{0}, std::nullopt, std::uint8_t{1}};
    door.replies.record(0.0004);
    door.replies.record(0.003);
    door.replies.record(7.0);
    ModuleMetrics& odd = g.modules.emplace_back();
    odd.name = QStringLiteral("a\"b\\c\nd");
    return g;
}

} // namespace

class MetricsTest : public QObject {
    Q_OBJECT
private slots:
    void escapesLabelValues_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QByteArray>("escaped");
        QTest::newRow("plain") << "hall-1/door_2" << QByteArray("hall-1/door_2");
        QTest::newRow("quote") << "a\"b" << QByteArray("a\\\"b");
        QTest::newRow("backslash") << "a\\b" << QByteArray("a\\\\b");
        QTest::newRow("line feed") << "a\nb" << QByteArray("a\\nb");
        QTest::newRow("tab and UTF-8 stay") << QStringLiteral("t\tü") << QByteArray("t\tü");
    }
    void escapesLabelValues() {
        QFETCH(QString, value);
        QTEST(escapeLabelValue(value), "escaped");
    }

    // A round trip exactly at a bound counts in that bucket ("le"); one past
    // the last bound only in +Inf.
    void histogramBucketsAreCumulative() {
        ReplyHistogram h;
        for (const double s : {0.001, 0.0010001, 0.02, 2.5, 9.0})
            h.record(s);
        const auto at = [&](const char* label) {
            for (std::size_t i = 0; i < ReplyHistogram::kLabels.size(); ++i)
                if (qstrcmp(ReplyHistogram::kLabels[i], label) == 0)
                    return h.cumulative(i);
            return h.cumulative(ReplyHistogram::kBounds.size());
        };
        QCOMPARE(at("0.001"), 1u);
        QCOMPARE(at("0.0025"), 2u);
        QCOMPARE(at("0.025"), 3u);
        QCOMPARE(at("1"), 3u);
        QCOMPARE(at("2.5"), 4u);
        QCOMPARE(at("+Inf"), 5u);
        QCOMPARE(h.count(), 5u);
        QCOMPARE(h.sum(), 0.001 + 0.0010001 + 0.02 + 2.5 + 9.0);
        for (std::size_t i = 0; i < ReplyHistogram::kBounds.size(); ++i)
            QCOMPARE(QByteArray(ReplyHistogram::kLabels[i]).toDouble(), ReplyHistogram::kBounds[i]);
    }

    void quantilesAreEstimatedWithinTheirBucket_data() {
        QTest::addColumn<QList<double>>("observations");
        QTest::addColumn<double>("q");
        QTest::addColumn<double>("expected");
        QTest::newRow("all in the first bucket") << QList<double>{0.0005, 0.0005} << 0.5 << 0.0005;
        QTest::newRow("halfway into the second")
            << QList<double>{0.0005, 0.002, 0.002, 0.002} << 0.5 << 0.001 + 0.0015 / 3;
        QTest::newRow("p99 in the last of them")
            << QList<double>{0.001, 2.0} << 0.99 << 1.0 + 1.5 * 0.98;
        QTest::newRow("past every bound") << QList<double>{10.0} << 0.5 << 2.5;
    }
    void quantilesAreEstimatedWithinTheirBucket() {
        QFETCH(QList<double>, observations);
        QFETCH(double, q);
        QFETCH(double, expected);
        ReplyHistogram h;
        QVERIFY(!h.quantile(q));
        for (const double seconds : observations)
            h.record(seconds);
        QVERIFY(h.quantile(q));
        QVERIFY2(std::abs(*h.quantile(q) - expected) < 1e-9,
                 qPrintable(QString::number(*h.quantile(q))));
    }

    void rendersOneModule() {
        const QByteArray text = renderMetrics(twoModules(), ProcessMetrics{});
        const QByteArray m = R"({module="hall-1/door-1")";
        for (const QByteArray& line : QList<QByteArray>{
                 "brimal_module_up" + m + "} 1",
                 "brimal_module_reply_seconds_bucket" + m + R"(,le="0.001"} 1)",
                 "brimal_module_reply_seconds_bucket" + m + R"(,le="0.0025"} 1)",
                 "brimal_module_reply_seconds_bucket" + m + R"(,le="0.005"} 2)",
                 "brimal_module_reply_seconds_bucket" + m + R"(,le="2.5"} 2)",
                 "brimal_module_reply_seconds_bucket" + m + R"(,le="+Inf"} 3)",
                 "brimal_module_reply_seconds_sum" + m + "} 7.0034",
                 "brimal_module_reply_seconds_count" + m + "} 3",
                 "brimal_module_reconnects_total" + m + "} 2",
                 "brimal_module_reports_total" + m + "} 17",
                 "brimal_module_events_dropped_total" + m + "} 3",
                 "brimal_module_input_state" + m + R"(,input="0"} 1)",
                 "brimal_module_input_state" + m + R"(,input="3"} 1)",
                 R"(brimal_module_up{module="a\"b\\c\nd"} 0)",
                 "brimal_broker_connected 1",
                 "brimal_broker_publishes_total 1234",
                 "brimal_broker_publish_window_used 0.25",
                 "brimal_broker_publish_max_rate 2000",
                 R"(brimal_broker_publish_wait_seconds_bucket{le="0.001"} 0)",
                 R"(brimal_broker_publish_wait_seconds_bucket{le="0.01"} 1)",
                 R"(brimal_broker_publish_wait_seconds_bucket{le="60"} 2)",
                 R"(brimal_broker_publish_wait_seconds_bucket{le="+Inf"} 3)",
                 "brimal_broker_publish_wait_seconds_count 3",
                 "# TYPE brimal_broker_publish_wait_seconds histogram",
                 "brimal_modules_configured 2",
                 "brimal_events_held 0",
                 "# TYPE brimal_module_reply_seconds histogram",
                 "# TYPE process_cpu_seconds_total counter",
             })
            QVERIFY2(text.contains('\n' + line + '\n'), line.constData());
        // An input not yet told is no sample, rather than a made-up 0.
        QVERIFY(!text.contains("brimal_module_input_state" + m + R"(,input="2"})"));
        QVERIFY(!text.contains(R"(brimal_module_input_state{module="a\"b)"));
    }

    void rendersTakeoversOnlyWithTakeover() {
        GatewayMetrics g = twoModules();
        QVERIFY(!renderMetrics(g, ProcessMetrics{}).contains("brimal_shard_takeover"));
        g.takeover = true;
        g.modulesTaken = 7;
        g.modulesHandedBack = 5;
        const QByteArray text = renderMetrics(g, ProcessMetrics{});
        for (const QByteArray& line :
             QList<QByteArray>{"# TYPE brimal_shard_takeover_modules_total counter",
                               R"(brimal_shard_takeover_modules_total{direction="taken"} 7)",
                               R"(brimal_shard_takeover_modules_total{direction="handed_back"} 5)"})
            QVERIFY2(text.contains('\n' + line + '\n'), line.constData());
        if (!QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty()) {
            const QString complaint = promtoolComplaint(text);
            QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
        }
    }

    void promtoolAcceptsIt() {
        if (QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty())
            QSKIP("promtool is missing (Debian's prometheus package; scripts/bootstrap installs "
                  "it)");
        GatewayMetrics none;
        for (const GatewayMetrics& g : {twoModules(), none}) {
            const QString complaint = promtoolComplaint(renderMetrics(g, readProcessMetrics()));
            QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
        }
    }

    void readsItsOwnProcess() {
        const ProcessMetrics p = readProcessMetrics();
        QVERIFY(p.residentBytes > 1024 * 1024);
        QVERIFY(p.virtualBytes >= p.residentBytes);
        QVERIFY(p.openFds >= 3 && p.openFds <= p.maxFds);
        QVERIFY(p.cpuSeconds >= 0);
        const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
        QVERIFY2(p.startTimeSeconds <= now + 1 && p.startTimeSeconds > now - 600,
                 qPrintable(QString::number(p.startTimeSeconds, 'f', 2)));
    }

    // Readers that take nothing keep their texts only for a while: past
    // kTextsHeld of them, a scrape takes the place of the one stalled
    // longest, and each goes at its write timeout.
    void slowReadersHoldABoundedNumberOfTexts() {
        // More than the sockets' buffers take, so that the text stays.
        const QByteArray text(32 * 1024 * 1024, 'x');
        int renders = 0;
        MetricsServer server([&] {
            ++renders;
            return text;
        });
        QString error;
        MetricsConfig at{QStringLiteral("127.0.0.1"), 0};
        at.writeTimeoutMs = 400;
        QVERIFY2(server.listen(at, &error), qPrintable(error));
        const auto ask = [&](const QByteArray& method) {
            auto socket = std::make_unique<QTcpSocket>();
            socket->setReadBufferSize(1024);
            socket->connectToHost(QStringLiteral("127.0.0.1"), server.address().port);
            socket->write(method + " /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
            return socket;
        };
        std::vector<std::unique_ptr<QTcpSocket>> slow;
        for (int i = 0; i < MetricsServer::kTextsHeld; ++i)
            slow.push_back(ask("GET"));
        QTRY_COMPARE(renders, MetricsServer::kTextsHeld);
        // At once, every place is held: refused.
        const auto refused = ask("GET");
        QTRY_VERIFY(refused->bytesAvailable() > 0);
        QVERIFY2(refused->peek(12) == "HTTP/1.1 503", refused->peek(40).constData());
        // Once they have taken nothing for a quarter of the write timeout,
        // one of them makes way.
        QTest::qWait(at.writeTimeoutMs / 4 + 50);
        const auto extra = ask("GET");
        QTRY_VERIFY(extra->bytesAvailable() > 0);
        QVERIFY2(extra->peek(12) == "HTTP/1.1 200", extra->peek(40).constData());
        QCOMPARE(renders, MetricsServer::kTextsHeld + 1);
        const auto gone = [&] {
            // Their reads have stopped, so Qt has not seen the reset: the kernel has.
            return std::count_if(slow.begin(), slow.end(), [](const auto& s) {
                tcp_info info{};
                socklen_t size = sizeof info;
                return ::getsockopt(static_cast<int>(s->socketDescriptor()), IPPROTO_TCP, TCP_INFO,
                                    &info, &size) == 0 &&
                       info.tcpi_state == TCP_CLOSE;
            });
        };
        QTRY_COMPARE(gone(), MetricsServer::kTextsHeld);
        const auto head = ask("HEAD");
        QTRY_VERIFY(head->bytesAvailable() > 0);
        QVERIFY2(head->peek(12) == "HTTP/1.1 200", head->peek(40).constData());
    }
};

QTEST_GUILESS_MAIN(MetricsTest)
#include "metrics_test.moc"
