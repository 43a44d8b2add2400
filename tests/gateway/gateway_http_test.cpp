// The gateway's HTTP endpoint against hostile and slow clients on real
// loopback sockets (from several addresses of 127.0.0.0/8), and its status
// page's JSON and event stream, while the real gateway watches real
// simulated modules beside a real broker: slow request heads make way for a
// scrape and are cut at their deadline, readers that take nothing give their
// place up, event streams are bounded, the rows follow the modules, shards
// list each other, and out of descriptors the endpoint and the broker
// session go on.
#include "tests/gateway/gateway_harness.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <vector>

using namespace brimal::test;

namespace {

// A non-blocking client socket from a loopback address of its own choosing.
class RawClient {
public:
    RawClient(const char* from, quint16 port, int receiveBuffer = 0) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (receiveBuffer > 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    ~RawClient() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool send(const QByteArray& bytes) {
        return ::send(fd_, bytes.constData(), static_cast<size_t>(bytes.size()), MSG_NOSIGNAL) ==
               bytes.size();
    }
    // Reads what has come; notes an end.
    void poll() {
        char buffer[65536];
        while (!closed_) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n > 0) {
                in_.append(buffer, n);
                continue;
            }
            if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTCONN &&
                           errno != EINPROGRESS))
                closed_ = true;
            return;
        }
    }
    // Whether the gateway has ended the connection (a FIN or a reset came),
    // without reading anything.
    bool closedByPeer() {
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 &&
            (info.tcpi_state == TCP_CLOSE || info.tcpi_state == TCP_CLOSE_WAIT))
            closed_ = true;
        return closed_;
    }
    [[nodiscard]] bool closed() const { return closed_; }
    [[nodiscard]] const QByteArray& received() const { return in_; }

private:
    int fd_ = -1;
    QByteArray in_;
    bool closed_ = false;
};

// One whole GET from 127.0.0.1: the status and the body; status 0 when no
// answer came within the time.
struct Answer {
    int status = 0;
    QByteArray head;
    QByteArray body;
};

Answer get(quint16 port, const QByteArray& path, int timeoutMs = 5000) {
    RawClient client("127.0.0.1", port);
    Answer a;
    if (!waitUntil(
            [&] {
                return client.send("GET " + path +
                                   " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
            },
            2000))
        return a;
    if (!waitUntil(
            [&] {
                client.poll();
                return client.closed();
            },
            timeoutMs))
        return a;
    const QByteArray& in = client.received();
    const qsizetype end = in.indexOf("\r\n\r\n");
    if (!in.startsWith("HTTP/1.") || end < 0)
        return a;
    a.status = in.mid(9, 3).toInt();
    a.head = in.left(end);
    a.body = in.mid(end + 4);
    if (a.head.toLower().contains("transfer-encoding: chunked")) {
        // Chunked: the sizes out.
        QByteArray plain;
        qsizetype at = 0;
        while (at < a.body.size()) {
            const qsizetype line = a.body.indexOf("\r\n", at);
            bool ok = false;
            const qsizetype size = a.body.mid(at, line - at).toLongLong(&ok, 16);
            if (!ok || size == 0)
                break;
            plain += a.body.mid(line + 2, size);
            at = line + 2 + size + 2;
        }
        a.body = plain;
    }
    return a;
}

// The port of the endpoint the gateway said it serves at 127.0.0.1; 0 when
// it has not said so within the time.
quint16 httpPort(GatewayProcess& gateway) {
    return servedPort(gateway, QStringLiteral("status page at http://127.0.0.1:"));
}

// Modules at ports where nothing listens: rows and metrics without traffic.
QList<ModuleAt> silentModules(int count) {
    QList<ModuleAt> modules;
    for (int i = 0; i < count; ++i)
        modules.append(
            {QStringLiteral("line-%1/m%2").arg(i % 10).arg(i), static_cast<quint16>(1 + i)});
    return modules;
}

// The events of a stream so far: (name, data) pairs, comments left out.
QList<std::pair<QByteArray, QByteArray>> events(const QByteArray& stream) {
    QList<std::pair<QByteArray, QByteArray>> out;
    for (const QByteArray& block : stream.split('\n')) {
        if (block.startsWith("event: "))
            out.append({block.mid(7).trimmed(), {}});
        else if (block.startsWith("data: ") && !out.isEmpty())
            out.last().second = block.mid(6).trimmed();
    }
    return out;
}

// The last row the stream sent of `module`.
QJsonObject lastRow(const QByteArray& stream, const QString& module) {
    QJsonObject row;
    for (const auto& [name, data] : events(stream)) {
        const QJsonObject object = QJsonDocument::fromJson(data).object();
        if (name == "module" && object.value("name").toString() == module)
            row = object;
    }
    return row;
}

const QByteArray kEventsRequest =
    "GET /events HTTP/1.1\r\nHost: x\r\nAccept: text/event-stream\r\n\r\n";

} // namespace

class GatewayHttpTest : public QObject {
    Q_OBJECT
private slots:
    void slowHeadsMakeWayAndMeetTheirDeadline();
    void readersThatTakeNothingGiveWay();
    void rowsFollowTheModules();
    void eventStreamsAreBounded();
    void shardsListEachOther();
    void outOfDescriptorsTheEndpointAndTheBrokerGoOn();
};

void GatewayHttpTest::slowHeadsMakeWayAndMeetTheirDeadline() {
    GatewayProcess gateway;
    // No broker: the endpoint serves before one answers.
    QVERIFY(
        gateway.start(1, {}, {.metricsListen = "127.0.0.1:0", .http = {{"head_timeout_ms", 600}}}));
    const quint16 port = httpPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));

    // Every place taken, 8 from each of four addresses, each head trickling
    // in far faster than the idle limit would notice.
    const QByteArray head = "GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + QByteArray(4096, 'a');
    std::vector<std::unique_ptr<RawClient>> slow;
    for (const char* from : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"})
        for (int i = 0; i < 8; ++i)
            slow.push_back(std::make_unique<RawClient>(from, port));
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    const auto drip = [&] {
        const int due = static_cast<int>(clock.elapsed() / 20);
        for (; sent < due && sent < head.size(); ++sent)
            for (auto& s : slow)
                s->send(head.mid(sent, 1));
    };
    QVERIFY(waitUntil(
        [&] {
            drip();
            return sent >= 5;
        },
        2000));

    // A scrape gets in at once, in the place of the oldest.
    const Answer scrape = get(port, "/metrics");
    QVERIFY2(scrape.status == 200, qPrintable(QString::number(scrape.status)));
    QVERIFY(clock.elapsed() < 600);

    // The others are cut at their deadline, though they never fall silent.
    QVERIFY(waitUntil(
        [&] {
            drip();
            return std::all_of(slow.begin(), slow.end(), [](auto& s) { return s->closedByPeer(); });
        },
        5000));
    QVERIFY2(clock.elapsed() >= 550, qPrintable(QString::number(clock.elapsed())));
    QVERIFY(gateway.running());
}

void GatewayHttpTest::readersThatTakeNothingGiveWay() {
    GatewayProcess gateway;
    // Enough modules for a text far larger than the sockets' buffers.
    QVERIFY(gateway.start(1, silentModules(3000),
                          {.metricsListen = "127.0.0.1:0", .http = {{"write_timeout_ms", 400}}}));
    const quint16 port = httpPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));

    // Four clients ask for the metrics and never read, and ask again
    // whenever they are dropped.
    std::vector<std::unique_ptr<RawClient>> hogs;
    int dropped = 0;
    const auto hog = [&](std::size_t i) {
        static const char* from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};
        hogs[i] = std::make_unique<RawClient>(from[i], port, 2048);
        waitUntil([&] { return hogs[i]->send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"); }, 1000);
    };
    hogs.resize(4);
    for (std::size_t i = 0; i < hogs.size(); ++i)
        hog(i);
    // A text is taken from its reader only once that reader has stalled a
    // while (a quarter of the write timeout): a scrape right after a hog
    // asked again could meet four fresh texts, and be refused by design.
    // The gateway goes on filling its own socket buffer for a fresh hog for
    // a while, longer under load, so the scrape waits out the write timeout:
    // by then the hog has stalled or been dropped.
    const auto keepHogging = [&] {
        bool again = false;
        for (std::size_t i = 0; i < hogs.size(); ++i)
            if (hogs[i]->closedByPeer()) {
                ++dropped;
                hog(i);
                again = true;
            }
        if (again)
            QTest::qWait(400);
    };
    QTest::qWait(200); // their texts are held, their sockets full

    for (int i = 0; i < 12; ++i) {
        keepHogging();
        const Answer a = get(port, "/metrics");
        QVERIFY2(a.status == 200, qPrintable(QStringLiteral("scrape %1: %2").arg(i).arg(a.status)));
        QVERIFY(a.body.contains("brimal_modules_configured 3000\n"));
        QTest::qWait(60);
    }
    // Those that took nothing went, for the scrapes or at their write timeout.
    QVERIFY(waitUntil(
        [&] {
            keepHogging();
            return dropped >= 4;
        },
        5000));
    QVERIFY(gateway.running());
}

void GatewayHttpTest::rowsFollowTheModules() {
    TestBroker broker;
    START(broker);
    SimProcess simA;
    START_SIM(simA, 1, {"--input", "2:1"});
    SimProcess simB;
    START_SIM(simB, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/#")));
    GatewayProcess gateway;
    QVERIFY(gateway.start(
        broker.port(),
        {{"hall-1/door-1", simA.port(1)}, {"hall-1/door-2", simB.port(1)}, {"yard", 1}},
        {.metricsListen = "127.0.0.1:0"}));
    const quint16 port = httpPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));
    EXPECT_MODULE(probe, "hall-1/door-1", {"online", "0010"});
    EXPECT_MODULE(probe, "hall-1/door-2", {"online", "0000"});

    // The retained info names the address the endpoint listens on.
    const QString address = QStringLiteral("127.0.0.1:%1").arg(port);
    QVERIFY(probe.waitFor(
        [&](const QList<MqttMessage>&) {
            return QJsonDocument::fromJson(
                       probe.lastPayload(kPrefix + "/gateway/gw1/info").value_or(""))
                       .object()
                       .value("http") == address;
        },
        5000));

    QJsonObject api;
    QVERIFY(waitUntil(
        [&] {
            const Answer a = get(port, "/api/modules");
            api = QJsonDocument::fromJson(a.body).object();
            const QJsonArray modules = api.value("modules").toArray();
            return a.status == 200 && a.head.contains("Content-Type: application/json") &&
                   modules.size() == 3 && modules[2].toObject().value("reason") != "";
        },
        5000));
    const QJsonObject line = api.value("gateway").toObject();
    QCOMPARE(line.value("http").toString(), address);
    QCOMPARE(line.value("broker_connected").toBool(), true);
    QCOMPARE(line.value("online").toInt(), 2);
    QCOMPARE(line.value("modules").toInt(), 3);
    const QJsonArray modules = api.value("modules").toArray();
    const QJsonObject door1 = modules[0].toObject();
    QCOMPARE(door1.value("name").toString(), "hall-1/door-1");
    QCOMPARE(door1.value("status").toString(), "online");
    QCOMPARE(door1.value("address").toString(), QStringLiteral("127.0.0.1:%1").arg(simA.port(1)));
    QVERIFY(!door1.value("type").toString().isEmpty());
    QVERIFY(door1.value("serial").isDouble());
    QCOMPARE(door1.value("inputs").toArray(), (QJsonArray{0, 0, 1, 0}));
    const QJsonObject yard = modules[2].toObject();
    QCOMPARE(yard.value("name").toString(), "yard");
    QCOMPARE(yard.value("status").toString(), "offline");
    QCOMPARE(yard.value("unreachable").toBool(), true);
    QCOMPARE(yard.value("reason").toString(), "connection refused");

    // The stream: a reset, the gateway's line, every row; then the changes.
    RawClient stream("127.0.0.1", port);
    QVERIFY(waitUntil([&] { return stream.send(kEventsRequest); }, 2000));
    QVERIFY(waitUntil(
        [&] {
            stream.poll();
            return events(stream.received()).size() >= 5;
        },
        5000));
    QVERIFY(stream.received().startsWith("HTTP/1.1 200"));
    QVERIFY(stream.received().contains("Content-Type: text/event-stream"));
    const auto first = events(stream.received());
    QCOMPARE(first[0].first, "reset");
    QCOMPARE(first[1].first, "gateway");
    QCOMPARE(lastRow(stream.received(), "hall-1/door-2").value("status").toString(), "online");

    simA.command("set 1:0 1");
    QVERIFY(waitUntil(
        [&] {
            stream.poll();
            return lastRow(stream.received(), "hall-1/door-1").value("inputs").toArray() ==
                   QJsonArray{1, 0, 1, 0};
        },
        2000));
    simB.signal(SIGKILL);
    QVERIFY(waitUntil(
        [&] {
            stream.poll();
            const QJsonObject row = lastRow(stream.received(), "hall-1/door-2");
            return row.value("status") == "offline" && !row.value("reason").toString().isEmpty();
        },
        3000));

    // A reload that adds a module: every stream starts again with it.
    QFile file(gateway.configPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QJsonObject config = QJsonDocument::fromJson(file.readAll()).object();
    file.close();
    QJsonArray list = config.value("modules").toArray();
    list.append(QJsonObject{{"name", "yard-2"}, {"host", "127.0.0.1"}, {"port", 2}});
    config.insert("modules", list);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(QJsonDocument(config).toJson());
    file.close();
    const qsizetype seen = stream.received().size();
    gateway.signal(SIGHUP);
    QVERIFY(waitUntil(
        [&] {
            stream.poll();
            const QByteArray since = stream.received().mid(seen);
            return since.contains("event: reset") && !lastRow(since, "yard-2").isEmpty();
        },
        3000));
    QVERIFY(!stream.closed());
}

void GatewayHttpTest::eventStreamsAreBounded() {
    GatewayProcess gateway;
    QVERIFY(gateway.start(1, silentModules(6000),
                          {.metricsListen = "127.0.0.1:0", .http = {{"write_timeout_ms", 500}}}));
    const quint16 port = httpPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));
    const qint64 rssBefore = gateway.residentKb();

    // A client that never reads: its first pass is far larger than its
    // socket takes, so it stalls and is dropped.
    RawClient stuck("127.0.0.9", port, 2048);
    QVERIFY(waitUntil([&] { return stuck.send(kEventsRequest); }, 2000));
    QVERIFY(waitUntil([&] { return stuck.closedByPeer(); }, 5000));

    // A hundred slow clients from ten addresses: at most kStreams streams
    // (16) are served, the rest are refused or cut off, and scrapes go on.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (int a = 0; a < 10; ++a) {
        const QByteArray from = "127.0.1." + QByteArray::number(a + 1);
        for (int i = 0; i < 10; ++i) {
            clients.push_back(std::make_unique<RawClient>(from.constData(), port, 4096));
            waitUntil([&] { return clients.back()->send(kEventsRequest); }, 1000);
        }
    }
    QTest::qWait(300);
    for (int i = 0; i < 5; ++i) {
        for (auto& c : clients) // slow: a little now and then
            c->poll();
        const Answer a = get(port, "/metrics");
        QVERIFY2(a.status == 200, qPrintable(QString::number(a.status)));
    }
    int streaming = 0;
    int refused = 0;
    for (auto& c : clients) {
        c->poll();
        // Streams at once: one cut off for its slowness may have been
        // followed by another.
        if (c->received().startsWith("HTTP/1.1 200") && !c->closedByPeer())
            ++streaming;
        else if (c->received().startsWith("HTTP/1.1 503"))
            ++refused;
    }
    QVERIFY2(streaming <= 16 && streaming > 0, qPrintable(QString::number(streaming)));
    QVERIFY2(refused > 0, qPrintable(QString::number(refused)));
    // Each stream is a place in the rows, not a copy of them.
    if (!kSanitized && rssBefore > 0)
        QVERIFY2(
            gateway.residentKb() - rssBefore < 32 * 1024,
            qPrintable(QStringLiteral("%1 -> %2 KiB").arg(rssBefore).arg(gateway.residentKb())));
    QVERIFY(gateway.running());
}

void GatewayHttpTest::shardsListEachOther() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 4);
    QList<ModuleAt> modules;
    for (int k = 1; k <= 4; ++k)
        modules.append({QStringLiteral("hall-%1/door").arg(k), sim.port(k)});
    GatewayProcess one;
    QVERIFY(one.start(broker.port(), modules,
                      {.metricsListen = "127.0.0.1:0", .arguments = {"--shard", "1/2"}}));
    GatewayProcess two;
    QVERIFY(two.start(broker.port(), modules,
                      {.metricsListen = "127.0.0.1:0", .arguments = {"--shard", "2/2"}}));
    const quint16 portOne = httpPort(one);
    const quint16 portTwo = httpPort(two);
    QVERIFY2(portOne != 0 && portTwo != 0, qPrintable(one.errors() + two.errors()));

    // Each lists the other with its counts and address.
    for (const auto& [port, other, otherPort] :
         {std::tuple{portOne, 2, portTwo}, std::tuple{portTwo, 1, portOne}}) {
        QJsonObject line;
        QVERIFY2(waitUntil(
                     [&] {
                         line = QJsonDocument::fromJson(get(port, "/api/modules").body)
                                    .object()
                                    .value("gateway")
                                    .toObject();
                         const QJsonArray fleet = line.value("fleet").toArray();
                         return fleet.size() == 1 &&
                                fleet[0].toObject().value("status") == "online" &&
                                fleet[0].toObject().value("online").toInt() ==
                                    fleet[0].toObject().value("modules").toInt() &&
                                fleet[0].toObject().value("modules").toInt() > 0;
                     },
                     10000),
                 qPrintable(QJsonDocument(line).toJson()));
        const QJsonObject shard = line.value("fleet").toArray()[0].toObject();
        QCOMPARE(line.value("of").toInt(), 2);
        QCOMPARE(shard.value("shard").toInt(), other);
        QCOMPARE(shard.value("http").toString(), QStringLiteral("127.0.0.1:%1").arg(otherPort));
    }
    // The shards' modules add up to the file's.
    const auto count = [](quint16 port) {
        return QJsonDocument::fromJson(get(port, "/api/modules").body)
            .object()
            .value("modules")
            .toArray()
            .size();
    };
    QCOMPARE(count(portOne) + count(portTwo), 4);

    // A shard that stops is offline in the other's list.
    two.signal(SIGTERM);
    QCOMPARE(two.waitForExit(10000), 0);
    QVERIFY(waitUntil(
        [&] {
            const QJsonArray fleet = QJsonDocument::fromJson(get(portOne, "/api/modules").body)
                                         .object()
                                         .value("gateway")
                                         .toObject()
                                         .value("fleet")
                                         .toArray();
            return fleet.size() == 1 && fleet[0].toObject().value("status") == "offline";
        },
        5000));
}

void GatewayHttpTest::outOfDescriptorsTheEndpointAndTheBrokerGoOn() {
    // Not in the sanitised build: UndefinedBehaviorSanitizer checks a virtual
    // call's object by writing its memory into a pipe of its own, which
    // cannot be opened with no descriptor left; it then reports an invalid
    // vptr on a live object (the first back-off's random source), and the
    // build's -fno-sanitize-recover stops the gateway.
    if (kSanitized)
        QSKIP("out of descriptors, UBSan's vptr check cannot open its pipe and stops the gateway");
    TestBroker broker;
    START(broker);
    // Each connected module takes a descriptor: 150 need more than 128.
    constexpr int kModules = 150;
    SimProcess sim;
    START_SIM(sim, kModules);
    QList<ModuleAt> modules;
    for (int k = 1; k <= kModules; ++k)
        modules.append({QStringLiteral("m%1").arg(k), sim.port(k)});
    GatewayProcess gateway;
    QVERIFY(gateway.start(
        broker.port(), modules,
        {.metricsListen = "127.0.0.1:0", .wrapper = {"prlimit", "--nofile=128", "--"}}));
    const quint16 port = httpPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));
    QVERIFY2(gateway.waitForError("Out of resources", 10000), qPrintable(gateway.errors()));

    for (int i = 0; i < 10; ++i) {
        const Answer a = get(port, "/metrics");
        QVERIFY2(a.status == 200, qPrintable(QStringLiteral("scrape %1: %2").arg(i).arg(a.status)));
        QVERIFY(a.body.contains("process_max_fds 128\n"));
        QVERIFY(!a.body.contains("process_open_fds 0\n"));
        QCOMPARE(get(port, "/api/modules").status, 200);
    }
    // The broker comes back while the modules hold every descriptor but the
    // reserve's: the session is made again, each time, and the endpoint keeps
    // its share of the reserve.
    for (int restart = 0; restart < 2; ++restart) {
        const qsizetype before = gateway.errors().count("connected to the broker");
        broker.stop();
        QVERIFY(broker.restart());
        QVERIFY2(
            waitUntil([&] { return gateway.errors().count("connected to the broker") > before; },
                      15000),
            qPrintable(gateway.errors()
                           .split(u'\n')
                           .filter(QStringLiteral("broker"))
                           .join(u'\n')
                           .right(3000)));
        QCOMPARE(get(port, "/metrics").status, 200);
    }
}

QTEST_GUILESS_MAIN(GatewayHttpTest)
#include "gateway_http_test.moc"
