// brimal-gateway's metrics endpoint, scraped over HTTP while the real gateway
// watches real simulated modules beside a real broker: the values follow a
// module and the broker, promtool accepts the text, only GET /metrics is
// served, bad and oversized requests are refused while scrapes go on, and a
// reload moves the endpoint.
#include "tests/gateway/gateway_harness.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>

#include <csignal>
#include <memory>
#include <vector>

using namespace brimal::test;

namespace {

struct Reply {
    int status = 0; // 0: no HTTP answer
    QByteArray body;
    QByteArray allow;
    QString error;
};

Reply fetch(const QString& host, quint16 port, const QString& path = QStringLiteral("/metrics"),
            const QByteArray& verb = "GET") {
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(QUrl(QStringLiteral("http://%1:%2%3").arg(host).arg(port).arg(path)));
    request.setTransferTimeout(10000);
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(
        request, verb, verb == "POST" || verb == "PUT" ? QByteArray("a=1") : QByteArray()));
    Reply result;
    if (!waitUntil([&] { return reply->isFinished(); }, 15000)) {
        result.error = QStringLiteral("no answer");
        return result;
    }
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    result.allow = reply->rawHeader("Allow");
    if (reply->error() != QNetworkReply::NoError)
        result.error = reply->errorString();
    return result;
}

Reply scrape(quint16 port) {
    return fetch(QStringLiteral("127.0.0.1"), port);
}

// The samples of a scrape: `name{labels}` to value.
QHash<QByteArray, double> samples(const QByteArray& text) {
    QHash<QByteArray, double> out;
    for (const QByteArray& line : text.split('\n')) {
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        const qsizetype space = line.lastIndexOf(' ');
        out.insert(line.left(space), line.mid(space + 1).toDouble());
    }
    return out;
}

QByteArray of(const char* name, const QString& module, const char* more = nullptr) {
    QByteArray key = name + QByteArray("{module=\"") + module.toUtf8() + '"';
    if (more)
        key += QByteArray(",") + more;
    return key + '}';
}

// The port of the endpoint the gateway last said it serves at `host`; 0 when
// it has not said so within the time.
// Sets (or, when empty, removes) the endpoint's section of the gateway's
// configuration, under the name `section` ("http", or "metrics" as before).
bool rewriteMetrics(const GatewayProcess& gateway, const QString& listen,
                    const QString& section = QStringLiteral("metrics")) {
    QFile file(gateway.configPath());
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    config.remove("metrics");
    config.remove("http");
    if (!listen.isEmpty())
        config.insert(section, QJsonObject{{"listen", listen}});
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(QJsonDocument(config).toJson()) > 0;
}

// What promtool says against `text`; empty when it accepts it.
QString promtoolComplaint(const QByteArray& text) {
    QProcess promtool;
    promtool.start(QStandardPaths::findExecutable(QStringLiteral("promtool")),
                   {QStringLiteral("check"), QStringLiteral("metrics")});
    promtool.write(text);
    promtool.closeWriteChannel();
    if (!promtool.waitForFinished(30000))
        return QStringLiteral("promtool did not finish");
    if (promtool.exitStatus() == QProcess::NormalExit && promtool.exitCode() == 0)
        return {};
    return QString::fromUtf8(promtool.readAllStandardOutput() + promtool.readAllStandardError());
}

// Raw bytes to the endpoint: what came back before the gateway closed the
// connection (or within the time).
QByteArray rawExchange(quint16 port, const QByteArray& request) {
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return "not connected";
    QByteArray answer;
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [&] { answer += socket.readAll(); });
    socket.write(request);
    waitUntil([&] { return socket.state() == QAbstractSocket::UnconnectedState; }, 10000);
    answer += socket.readAll();
    return answer;
}

} // namespace

class GatewayMetricsTest : public QObject {
    Q_OBJECT
private slots:
    void valuesFollowTheModulesAndTheBroker();
    void servesOnlyGetMetrics();
    void badRequestsAreRefusedAndScrapesGoOn();
    void reloadMovesTheEndpoint();
    void aTakenAddressEndsTheStart_data();
    void aTakenAddressEndsTheStart();
};

void GatewayMetricsTest::valuesFollowTheModulesAndTheBroker() {
    TestBroker broker;
    START(broker);
    // A simulator each, so that one can fall silent alone.
    SimProcess simA;
    START_SIM(simA, 1, {"--input", "3:1"});
    SimProcess simB;
    START_SIM(simB, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/#")));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{"m1", simA.port(1)}, {"m2", simB.port(1)}},
                          {.metricsListen = QStringLiteral("127.0.0.1:0")}));
    const quint16 port = metricsPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));
    EXPECT_MODULE(probe, "m1", {"online", "0001"});
    EXPECT_MODULE(probe, "m2", {"online", "0000"});

    QHash<QByteArray, double> s;
    const auto scraped = [&] {
        const Reply r = scrape(port);
        s = samples(r.body);
        return r.status == 200;
    };
    // Link checks answered, and their round trips counted.
    QVERIFY(waitUntil(
        [&] { return scraped() && s.value(of("brimal_module_reply_seconds_count", "m1")) >= 2; },
        5000));
    QCOMPARE(s.value(of("brimal_module_up", "m1")), 1.0);
    QCOMPARE(s.value(of("brimal_module_up", "m2")), 1.0);
    QCOMPARE(s.value(of("brimal_module_input_state", "m1", R"(input="3")")), 1.0);
    QCOMPARE(s.value(of("brimal_module_input_state", "m1", R"(input="0")")), 0.0);
    QCOMPARE(s.value(of("brimal_module_reconnects_total", "m1")), 0.0);
    QCOMPARE(s.value(of("brimal_module_reports_total", "m1")), 0.0);
    const double sum = s.value(of("brimal_module_reply_seconds_sum", "m1"));
    QVERIFY2(sum > 0 && sum < s.value(of("brimal_module_reply_seconds_count", "m1")) * 0.25,
             qPrintable(QString::number(sum)));
    QCOMPARE(s.value(of("brimal_module_reply_seconds_bucket", "m1", R"(le="+Inf")")),
             s.value(of("brimal_module_reply_seconds_count", "m1")));
    QCOMPARE(s.value("brimal_broker_connected"), 1.0);
    QVERIFY(s.value("brimal_broker_publishes_total") > 0);
    QCOMPARE(s.value("brimal_modules_configured"), 2.0);
    QVERIFY(s.value("process_resident_memory_bytes") > 0);
    QVERIFY(s.value("process_open_fds") > 0);

    // A report the module sends unasked.
    simA.command("set 1:0 1");
    QVERIFY(waitUntil(
        [&] {
            return scraped() && s.value(of("brimal_module_reports_total", "m1")) == 1.0 &&
                   s.value(of("brimal_module_input_state", "m1", R"(input="0")")) == 1.0;
        },
        5000));

    // m1 falls silent: offline, then back with one connection more.
    simA.signal(SIGSTOP);
    QVERIFY2(
        waitUntil([&] { return scraped() && s.value(of("brimal_module_up", "m1")) == 0; }, 10000),
        qPrintable(gateway.errors()));
    QCOMPARE(s.value(of("brimal_module_up", "m2")), 1.0);
    simA.signal(SIGCONT);
    QVERIFY2(
        waitUntil([&] { return scraped() && s.value(of("brimal_module_up", "m1")) == 1; }, 15000),
        qPrintable(gateway.errors()));
    QVERIFY(s.value(of("brimal_module_reconnects_total", "m1")) >= 1);
    QCOMPARE(s.value(of("brimal_module_reconnects_total", "m2")), 0.0);

    // A frozen broker acknowledges nothing: what goes out meanwhile waits in
    // the window, and leaves it once the broker answers again.
    const double published = s.value("brimal_broker_publishes_total");
    broker.signal(SIGSTOP);
    simA.command("set 1:1 1");
    QVERIFY(waitUntil([&] { return scraped() && s.value("brimal_broker_publish_window_used") > 0; },
                      5000));
    broker.signal(SIGCONT);
    QVERIFY(waitUntil(
        [&] {
            return scraped() && s.value("brimal_broker_publish_window_used") == 0 &&
                   s.value("brimal_broker_publishes_total") > published;
        },
        5000));

    // The broker goes and comes back.
    broker.stop();
    QVERIFY(waitUntil([&] { return scraped() && s.value("brimal_broker_connected") == 0; }, 15000));
    QVERIFY(broker.restart());
    QVERIFY(waitUntil([&] { return scraped() && s.value("brimal_broker_connected") == 1; }, 15000));

    if (QStandardPaths::findExecutable(QStringLiteral("promtool")).isEmpty())
        QSKIP("promtool is missing (Debian's prometheus package; scripts/bootstrap installs it)");
    const QString complaint = promtoolComplaint(scrape(port).body);
    QVERIFY2(complaint.isEmpty(), qPrintable(complaint));
}

void GatewayMetricsTest::servesOnlyGetMetrics() {
    TestBroker broker;
    START(broker);
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {}, {.metricsListen = QStringLiteral("127.0.0.1:0")}));
    const quint16 port = metricsPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));
    struct Case {
        QByteArray verb;
        QString path;
        int status;
    };
    for (const Case& c :
         {Case{"GET", "/metrics", 200}, Case{"HEAD", "/metrics", 200},
          Case{"GET", "/metrics?name[]=up", 200}, Case{"POST", "/metrics", 405},
          Case{"PUT", "/metrics", 405}, Case{"DELETE", "/metrics", 405}, Case{"GET", "/x", 404},
          Case{"GET", "/", 200}, Case{"GET", "/status.js", 200}, Case{"HEAD", "/api/modules", 200},
          Case{"POST", "/api/modules", 405}, Case{"POST", "/events", 405},
          Case{"GET", "/events/", 404}, Case{"GET", "/metrics/", 404},
          Case{"POST", "/other", 404}}) {
        const Reply r = fetch(QStringLiteral("127.0.0.1"), port, c.path, c.verb);
        const QString what = QString::fromLatin1(c.verb) + u' ' + c.path;
        QVERIFY2(r.status == c.status, qPrintable(what + u' ' + QString::number(r.status)));
        if (c.status == 405)
            QCOMPARE(r.allow, "GET, HEAD");
        if (c.verb == "GET" && c.status == 200 && c.path.startsWith("/metrics"))
            QVERIFY2(r.body.contains("\nbrimal_modules_configured 0\n"), qPrintable(what));
    }
}

void GatewayMetricsTest::badRequestsAreRefusedAndScrapesGoOn() {
    TestBroker broker;
    START(broker);
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {}, {.metricsListen = QStringLiteral("127.0.0.1:0")}));
    const quint16 port = metricsPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));

    // Each answered with an error, or cut off; never a crash or a hang.
    QByteArray junk(64 * 1024, '\0');
    for (qsizetype i = 0; i < junk.size(); ++i)
        junk[i] = static_cast<char>((i * 7919) % 251);
    const QList<std::pair<const char*, QByteArray>> requests{
        {"no version", "GET /metrics\r\n\r\n"},
        {"no method", "/metrics HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"HTTP/9.9", "GET /metrics HTTP/9.9\r\nHost: x\r\n\r\n"},
        {"header without a colon", "GET /metrics HTTP/1.1\r\nHost x\r\n\r\n"},
        {"1 MB header",
         "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " + QByteArray(1024 * 1024, 'a') + "\r\n\r\n"},
        {"1 MB path", "GET /" + QByteArray(1024 * 1024, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"binary", junk},
    };
    for (const auto& [name, request] : requests) {
        const QByteArray answer = rawExchange(port, request);
        QVERIFY2(
            answer.isEmpty() || QRegularExpression(QStringLiteral("^HTTP/1\\.[01] [45]\\d\\d "))
                                    .match(QString::fromLatin1(answer.left(20)))
                                    .hasMatch(),
            qPrintable(QStringLiteral("%1: %2").arg(name, QString::fromLatin1(answer.left(80)))));
        QVERIFY2(scrape(port).status == 200, name);
    }

    // Idle connections from one address take no more than their share:
    // scrapes from another go on meanwhile.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < 40; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        QVERIFY(socket->bind(QHostAddress(QStringLiteral("127.0.0.2"))));
        socket->connectToHost(QStringLiteral("127.0.0.1"), port);
        idle.push_back(std::move(socket));
    }
    const auto closed = [&] {
        return std::count_if(idle.begin(), idle.end(), [](const auto& s) {
            return s->state() == QAbstractSocket::UnconnectedState;
        });
    };
    QVERIFY2(waitUntil([&] { return closed() >= 40 - 8; }, 5000),
             qPrintable(QString::number(closed())));
    const Reply r = scrape(port);
    QVERIFY2(r.status == 200, qPrintable(r.error));
    QVERIFY(gateway.running());
}

void GatewayMetricsTest::reloadMovesTheEndpoint() {
    TestBroker broker;
    START(broker);
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {}, {.metricsListen = QStringLiteral("127.0.0.1:0")}));
    const quint16 first = metricsPort(gateway);
    QVERIFY2(first != 0, qPrintable(gateway.errors()));

    // A taken address: one line, which names the key as the file spells it,
    // and the old endpoint serves on.
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    for (const QString& section : {QStringLiteral("metrics"), QStringLiteral("http")}) {
        QVERIFY(rewriteMetrics(gateway, QStringLiteral("127.0.0.1:%1").arg(taken.serverPort()),
                               section));
        gateway.signal(SIGHUP);
        const QString refused =
            QStringLiteral("reload: %1.listen: cannot listen on 127.0.0.1:%2: bind: Address "
                           "already in use; the old endpoint serves on\n")
                .arg(section)
                .arg(taken.serverPort());
        QVERIFY2(gateway.waitForError(refused, 5000), qPrintable(gateway.errors()));
        QCOMPARE(scrape(first).status, 200);
    }

    // Every address at the same port (the test's own network namespace has
    // only loopback): the old listener makes way.
    QVERIFY(rewriteMetrics(gateway, QStringLiteral("0.0.0.0:%1").arg(first)));
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError(QStringLiteral("metrics at http://0.0.0.0:%1/").arg(first), 5000),
             qPrintable(gateway.errors()));
    QCOMPARE(scrape(first).status, 200);

    // Elsewhere: the new endpoint serves, the old one is gone.
    QVERIFY(rewriteMetrics(gateway, QStringLiteral("127.0.0.2:0")));
    gateway.signal(SIGHUP);
    const quint16 second = metricsPort(gateway, QStringLiteral("127.0.0.2"));
    QVERIFY2(second != 0, qPrintable(gateway.errors()));
    QCOMPARE(fetch(QStringLiteral("127.0.0.2"), second).status, 200);
    QVERIFY(scrape(first).status == 0);

    // No section: no endpoint.
    QVERIFY(rewriteMetrics(gateway, {}));
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("reload: the metrics endpoint is closed", 5000),
             qPrintable(gateway.errors()));
    QVERIFY(fetch(QStringLiteral("127.0.0.2"), second).status == 0);
    QVERIFY(gateway.running());
}

// The line names the key as the file spells it.
void GatewayMetricsTest::aTakenAddressEndsTheStart_data() {
    QTest::addColumn<QString>("section");
    QTest::newRow("metrics") << QStringLiteral("metrics");
    QTest::newRow("http") << QStringLiteral("http");
}

void GatewayMetricsTest::aTakenAddressEndsTheStart() {
    QFETCH(QString, section);
    TestBroker broker;
    START(broker);
    QTcpServer taken;
    QVERIFY(taken.listen(QHostAddress(QStringLiteral("127.0.0.1"))));
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(taken.serverPort());
    GatewaySetup setup;
    if (section == u"metrics")
        setup.metricsListen = listen;
    else
        setup.top.insert(section, QJsonObject{{"listen", listen}});
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {}, setup));
    QCOMPARE(gateway.waitForExit(10000), 1);
    const QString expected =
        QStringLiteral("brimal-gateway: %1: %2.listen: cannot listen on 127.0.0.1:%3: bind: "
                       "Address already in use\n")
            .arg(gateway.configPath(), section)
            .arg(taken.serverPort());
    QCOMPARE(gateway.errors(), expected);
}

QTEST_GUILESS_MAIN(GatewayMetricsTest)
#include "gateway_metrics_test.moc"
