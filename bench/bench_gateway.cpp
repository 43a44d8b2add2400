// brimal-gateway (the real program, a process of its own) watching many
// simulated modules whose inputs chatter, publishing to a mosquitto broker on
// loopback, with one subscriber: the gateway's CPU share and RSS, and how
// long an input change takes from the module to the subscriber.
//
//   bench_gateway GATEWAY [SECONDS] [MODULES]      defaults: 30 s, 1,000 modules
//   bench_gateway GATEWAY flood K [SECONDS]        one quiet module beside K flooding ones
//   bench_gateway GATEWAY junk K [SECONDS]         K peers sending random bytes: the RSS
//   bench_gateway GATEWAY metrics [MODULES] [N]    N scrapes of /metrics (defaults 1,000, 50)
//   bench_gateway GATEWAY discovery [MODULES]      Home Assistant's discovery: time, bytes, RSS
//   bench_gateway GATEWAY start [MODULES]          messages a module costs at a start, by form
//
// With BENCH_GATEWAY_METRICS=1 in the environment every mode runs the gateway
// with its metrics endpoint on (never scraped but in `metrics` mode).
//
// In `flood` mode the quiet module toggles a random input about every 100 ms
// and its neighbours send input-change reports without end, as fast as the
// gateway reads them; the figures are the quiet module's latencies. In `junk`
// mode K peers write random bytes without end, answering nothing, and the
// gateway's RSS is read every second. In `metrics` mode the modules stay
// quiet (only the heartbeat goes on, so that the gateway's own CPU time stays
// small beside a scrape's), and once every one is online the gateway's
// metrics endpoint is scraped N times in a row: the time of each scrape
// (connect to the last byte, read by this process, which also runs the
// modules), the gateway's CPU time per scrape beyond its CPU time without
// scrapes (measured before and after), and the size of the text.
//
// The modules (one SimulatorGroup, each toggling a random input about once a
// second) and the subscriber (an MqttProbe, on its own network thread) live in
// this process, so that the time each input-change report is handed to a
// module's socket (the simulator's output tap) and the time the subscriber
// receives PREFIX/MODULE/input/N are read from one steady clock. Loopback only.
#include "io/epoll_dispatcher.h"
#include "io/process_limits.h"
#include "process_stats.h"
#include "protocol/facts.h"
#include "protocol/messages.h"
#include "sim/simulator_group.h"
#include "support/junk_peer.h"
#include "support/mqtt_probe.h"
#include "support/test_broker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using brimal::test::JunkPeer;
using brimal::test::MqttMessage;
using brimal::test::MqttProbe;
using brimal::test::TestBroker;

constexpr int kChatterMs = 1000;
constexpr int kHeartbeatMs = 5000;
constexpr int kReplyTimeoutMs = 2000;
constexpr int kOnlineTimeoutMs = 120000;
constexpr int kSettleMs = 1000; // after every module is online, before measuring
constexpr int kDrainMs = 2000;  // after measuring: what is under way still arrives
constexpr int kIdleMs = 3000;   // the gateway with no module online
constexpr char kPrefix[] = "bench";
constexpr char kIdlePrefix[] = "bench-idle";

qint64 nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Keeps the event loop (the simulated modules) turning for `ms`.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Keeps the event loop turning until `done` holds, checking every 50 ms.
bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    const qint64 end = nowNs() + qint64{timeoutMs} * 1000000;
    while (!done()) {
        if (nowNs() > end)
            return false;
        runFor(50);
    }
    return true;
}

struct Write {
    qint64 ns = 0;
    std::uint8_t state = 0; // as the log shows it: 1 closed
    bool matched = false;
};
// A module's input-change reports by input, each in the order written.
using Writes = std::array<std::vector<Write>, 4>;

// Every input-change report `module` writes, into `writes`.
void tapReports(brimal::sim::Simulator& module, Writes& writes) {
    module.setOutputTap([&writes](int, const QByteArray& bytes) {
        // 0x31 N S: an input-change report; S is 0xFE for a closed input.
        if (bytes.size() == 3 && static_cast<std::uint8_t>(bytes[0]) == 0x31 &&
            static_cast<std::uint8_t>(bytes[1]) < 4)
            writes[static_cast<std::uint8_t>(bytes[1])].push_back(
                {nowNs(), static_cast<std::uint8_t>(255 - static_cast<std::uint8_t>(bytes[2]))});
    });
}

// The latest report of input `n` with `state` written before `receivedNs`;
// null when there is none.
Write* writtenBefore(Writes& writes, int n, std::uint8_t state, qint64 receivedNs) {
    auto& list = writes[static_cast<std::size_t>(n)];
    auto it = std::upper_bound(list.begin(), list.end(), receivedNs,
                               [](qint64 ns, const Write& w) { return ns < w.ns; });
    while (it != list.begin() && std::prev(it)->state != state)
        --it;
    return it == list.begin() ? nullptr : &*std::prev(it);
}

// The reports written from `from` to `to`, and of those the ones never received.
void countWritten(const Writes& writes, qint64 from, qint64 to, qint64& written, qint64& missed) {
    for (const auto& list : writes)
        for (const Write& w : list)
            if (w.ns >= from && w.ns <= to) {
                ++written;
                missed += !w.matched;
            }
}

// PREFIX/mK/input/N or PREFIX/mK/status: K (from 1) and the rest.
struct Topic {
    int module = 0;
    QString rest;
};
Topic parseTopic(const QString& topic, const QString& prefix) {
    if (!topic.startsWith(prefix + QStringLiteral("/m")))
        return {};
    const qsizetype from = prefix.size() + 2;
    const qsizetype slash = topic.indexOf(u'/', from);
    if (slash < 0)
        return {};
    bool ok = false;
    const int k = topic.mid(from, slash - from).toInt(&ok);
    return ok ? Topic{k, topic.mid(slash + 1)} : Topic{};
}

class Gateway {
public:
    Gateway(const QString& program, const QString& dir, const QString& name,
            const QJsonObject& config, const QStringList& extra = {}) {
        const QString path = dir + u'/' + name + QStringLiteral(".json");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) < 0)
            return;
        file.close();
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(dir + u'/' + name + QStringLiteral(".log"));
        process_.start(program, QStringList{QStringLiteral("--config"), path} + extra);
        process_.waitForStarted();
    }
    ~Gateway() { stop(); }
    Gateway(const Gateway&) = delete;
    Gateway& operator=(const Gateway&) = delete;

    [[nodiscard]] bool running() const { return process_.state() == QProcess::Running; }
    [[nodiscard]] std::string pid() const { return std::to_string(process_.processId()); }
    [[nodiscard]] double cpuSeconds() const { return bench::cpuSeconds(pid()); }
    [[nodiscard]] double rssMb() const { return bench::statusBytes("VmRSS", pid()) / 1e6; }
    [[nodiscard]] double peakRssMb() const { return bench::statusBytes("VmHWM", pid()) / 1e6; }
    void stop() {
        if (!running())
            return;
        ::kill(static_cast<pid_t>(process_.processId()), SIGTERM);
        if (!process_.waitForFinished(10000)) {
            process_.kill();
            process_.waitForFinished(2000);
        }
    }

private:
    QProcess process_;
};

QJsonObject gatewayConfig(quint16 brokerPort, const QString& prefix, const QString& host,
                          const std::vector<quint16>& ports) {
    QJsonArray modules;
    for (std::size_t i = 0; i < ports.size(); ++i)
        modules.append(QJsonObject{{QStringLiteral("name"), QStringLiteral("m%1").arg(i + 1)},
                                   {QStringLiteral("host"), host},
                                   {QStringLiteral("port"), ports[i]}});
    QJsonObject config{{QStringLiteral("broker"),
                        QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                                    {QStringLiteral("port"), brokerPort},
                                    {QStringLiteral("client_id"), prefix + QStringLiteral("-gw")},
                                    {QStringLiteral("prefix"), prefix},
                                    // Unpaced: what the gateway itself can do.
                                    {QStringLiteral("max_rate"), 0}}},
                       {QStringLiteral("heartbeat_ms"), kHeartbeatMs},
                       {QStringLiteral("reply_timeout_ms"), kReplyTimeoutMs},
                       {QStringLiteral("modules"), modules}};
    // BENCH_GATEWAY_METRICS=1: every mode with the metrics endpoint on (on a
    // port of the kernel's choosing), as a plant that is scraped runs it.
    if (qEnvironmentVariableIntValue("BENCH_GATEWAY_METRICS") != 0)
        config.insert(QStringLiteral("metrics"),
                      QJsonObject{{QStringLiteral("listen"), QStringLiteral("127.0.0.1:0")}});
    return config;
}

// A port for each of `count` modules on 127.0.0.2, where nothing listens;
// two modules never share one.
std::vector<quint16> refusingPorts(int count) {
    std::vector<quint16> ports;
    for (int k = 0; k < count; ++k)
        ports.push_back(static_cast<quint16>(20000 + k));
    return ports;
}

// Where the gateway of `prefix` (client id PREFIX-gw) says whether it is online.
QString gatewayStatusTopic(const QString& prefix) {
    return prefix + QStringLiteral("/gateway/") + prefix + QStringLiteral("-gw/status");
}

// `count` simulated modules on 127.0.0.1 at ports of the kernel's choosing,
// each toggling a random input about every `chatterMs` (0: never); null with
// the reason when they cannot listen.
std::unique_ptr<brimal::sim::SimulatorGroup> startModules(int count, int chatterMs,
                                                          QString* error) {
    brimal::sim::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = 0;
    options.modules = count;
    options.chatterMs = chatterMs;
    options.quiet = true;
    auto group = std::make_unique<brimal::sim::SimulatorGroup>(options);
    quint16 failedPort = 0;
    if (!group->start(error, &failedPort))
        return nullptr;
    return group;
}

std::vector<quint16> portsOf(const brimal::sim::SimulatorGroup& group) {
    std::vector<quint16> ports;
    for (int k = 1; k <= group.size(); ++k)
        ports.push_back(group.module(k).port());
    return ports;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
    return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

int fail(const char* what, const QString& why = {}) {
    std::fprintf(stderr, "bench_gateway: %s%s%s\n", what, why.isEmpty() ? "" : ": ",
                 qPrintable(why));
    return 1;
}

// Starts the broker and connects `probe` to it: 0, or fail()'s status.
int startBroker(TestBroker& broker, MqttProbe& probe) {
    if (!broker.start())
        return fail("broker", broker.errorString());
    if (!probe.connect(broker.host(), broker.port()))
        return fail("subscriber", probe.errorString());
    return 0;
}

// A module that sends input-change reports without end, as fast as the
// client takes them, and answers what the gateway asks (link check, type,
// serial, input states, each input's options) behind the reports already
// queued.
class FloodPeer : public QObject {
public:
    FloodPeer() {
        using namespace brimal::protocol;
        for (int i = 0; junk_.size() < 64 * 1024 - 3; ++i) {
            const Frame f = encode(Packet{InputChange{static_cast<std::uint8_t>(i % 4),
                                                      static_cast<std::uint8_t>((i / 4) % 2)}});
            junk_.append(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
        }
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket* client = server_.nextPendingConnection()) {
                connect(client, &QTcpSocket::bytesWritten, client,
                        [this, client] { topUp(client); });
                auto pending = std::make_shared<QByteArray>(); // a request not yet whole
                connect(client, &QTcpSocket::readyRead, client,
                        [client, pending] { answer(client, *pending); });
                connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
                topUp(client);
            }
        });
        server_.listen(QHostAddress::LocalHost);
    }
    [[nodiscard]] quint16 port() const { return server_.serverPort(); }

private:
    static void answer(QTcpSocket* client, QByteArray& pending) {
        using namespace brimal::protocol;
        pending += client->readAll();
        qsizetype at = 0;
        for (qsizetype length = 0;
             at < pending.size() && at + (length = static_cast<qsizetype>(frameLength(
                                              static_cast<std::uint8_t>(pending[at])))) <=
                                        pending.size();
             at += length) {
            std::optional<Packet> reply;
            switch (static_cast<std::uint8_t>(pending[at])) {
            case 0x01:
                reply = LinkCheckReply{};
                break;
            case 0x03:
                reply = ModuleTypeReply{true, 3, 1, 2};
                break;
            case 0x04:
                reply = SerialReply{0x1234};
                break;
            case 0x31:
                reply = InputOptions{static_cast<std::uint8_t>(pending[at + 1]), 0, 1, 5};
                break;
            case 0x32:
                reply = InputStates{};
                break;
            default:
                break;
            }
            if (reply) {
                const Frame f = encode(*reply);
                client->write(reinterpret_cast<const char*>(f.data()),
                              static_cast<qint64>(f.size()));
            }
        }
        pending.remove(0, at);
    }
    void topUp(QTcpSocket* client) {
        while (client->state() == QAbstractSocket::ConnectedState &&
               client->bytesToWrite() < 2 * junk_.size())
            client->write(junk_);
    }
    QTcpServer server_;
    QByteArray junk_;
};

double loadAverage() {
    double load = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &load) != 1)
            load = 0;
        std::fclose(f);
    }
    return load;
}

QString moduleSummaryOf(const MqttProbe& probe, const QString& prefix, int neighbours) {
    QString out;
    for (int k = 2; k <= neighbours + 1; ++k)
        out += QStringLiteral("m%1 %2; ")
                   .arg(k)
                   .arg(QString::fromUtf8(
                       probe.lastPayload(prefix + QStringLiteral("/m%1/status").arg(k))
                           .value_or("-")));
    return out;
}

// One quiet module beside `neighbours` flooding ones: the quiet module's
// input changes, written -> subscriber.
int floodMode(const QString& program, int neighbours, int seconds) {
    QTemporaryDir dir;
    TestBroker broker;
    MqttProbe probe;
    if (const int failed = startBroker(broker, probe))
        return failed;
    const QString prefix = QString::fromLatin1(kPrefix);
    if (!probe.subscribe(prefix + QStringLiteral("/m1/input/+")) ||
        !probe.subscribe(prefix + QStringLiteral("/+/status")))
        return fail("subscribe", probe.errorString());

    QString error;
    const auto quiet = startModules(1, 100, &error);
    if (!quiet)
        return fail("simulator", error);
    Writes writes;
    tapReports(quiet->module(1), writes);
    std::vector<quint16> ports = portsOf(*quiet);
    std::vector<std::unique_ptr<FloodPeer>> floods;
    for (int k = 1; k <= neighbours; ++k) {
        floods.push_back(std::make_unique<FloodPeer>());
        ports.push_back(floods.back()->port());
    }
    // Link checks as in the 1,000-module run; the quiet module's replies
    // never wait behind a flood.
    Gateway gateway(program, dir.path(), QStringLiteral("gateway"),
                    gatewayConfig(broker.port(), prefix, QStringLiteral("127.0.0.1"), ports));
    if (!gateway.running())
        return fail("the gateway did not start");
    if (!probe.waitForPayload(prefix + QStringLiteral("/m1/status"), "online", 20000))
        return fail("the quiet module did not come online");
    runFor(kSettleMs);
    // The flooding modules online too.
    const auto floodersOnline = [&] {
        for (int k = 2; k <= neighbours + 1; ++k)
            if (probe.lastPayload(prefix + QStringLiteral("/m%1/status").arg(k)) != "online")
                return false;
        return true;
    };
    if (!runUntil(floodersOnline, 20000))
        std::printf("  (not every flooding module came online: %s)\n",
                    qPrintable(moduleSummaryOf(probe, prefix, neighbours)));
    const double load0 = loadAverage();
    const qint64 from = nowNs();
    const double cpuFrom = gateway.cpuSeconds();
    double peakRss = 0;
    for (int s = 0; s < seconds; ++s) {
        runFor(1000);
        peakRss = std::max(peakRss, gateway.rssMb());
    }
    const qint64 to = nowNs();
    const double cpu =
        (gateway.cpuSeconds() - cpuFrom) / (static_cast<double>(to - from) / 1e9) * 100;
    runFor(kDrainMs);
    if (!gateway.running())
        return fail("the gateway ended during the run");
    std::vector<double> latencies;
    qint64 offline = 0;
    for (const MqttMessage& m : probe.messages()) {
        if (m.receivedNs < from)
            continue;
        const Topic t = parseTopic(m.topic, prefix);
        if (t.rest == u"status") {
            offline += m.payload != "online" && m.receivedNs <= to;
            continue;
        }
        if (t.module != 1 || !t.rest.startsWith(QStringLiteral("input/")))
            continue;
        const int n = t.rest.mid(6).toInt();
        if (n < 0 || n > 3)
            continue;
        Write* w = writtenBefore(writes, n, m.payload == "1", m.receivedNs);
        if (!w || w->ns < from || w->ns > to || w->matched)
            continue;
        w->matched = true;
        latencies.push_back(static_cast<double>(m.receivedNs - w->ns) / 1e6);
    }
    qint64 written = 0;
    qint64 missed = 0;
    countWritten(writes, from, to, written, missed);
    std::sort(latencies.begin(), latencies.end());
    std::printf("gateway, one quiet module (an input change about every 100 ms) beside %d "
                "flooding ones, %d s measured (load average %.2f before, %.2f after):\n",
                neighbours, seconds, load0, loadAverage());
    std::printf("  quiet module's changes written %lld, received and matched %zu, missed %lld\n",
                static_cast<long long>(written), latencies.size(), static_cast<long long>(missed));
    std::printf("  report written -> subscriber: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(target p99 <= 50 ms, max <= 200 ms)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99),
                latencies.empty() ? 0.0 : latencies.back());
    std::printf("  gateway CPU %.1f %% of one core, peak RSS %.1f MB; offline reported in the "
                "window: %lld\n",
                cpu, std::max(peakRss, gateway.peakRssMb()), static_cast<long long>(offline));
    // What the gateway said of its modules over the whole run.
    QFile log(dir.path() + QStringLiteral("/gateway.log"));
    if (log.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> lines = log.readAll().split('\n');
        qsizetype offlines = 0;
        QByteArray first;
        for (const QByteArray& line : lines)
            if (line.contains(": offline (") || line.contains(": cannot reach")) {
                if (offlines++ == 0)
                    first = line;
            }
        std::printf("  modules taken offline or unreachable over the whole run: %lld%s%s\n",
                    static_cast<long long>(offlines), offlines ? ", first: " : "",
                    first.constData());
    }
    gateway.stop();
    return 0;
}

// `peers` junk-sending peers for `seconds`: the gateway's RSS.
int junkMode(const QString& program, int peers, int seconds) {
    QTemporaryDir dir;
    TestBroker broker;
    MqttProbe probe;
    if (const int failed = startBroker(broker, probe))
        return failed;
    const QString prefix = QString::fromLatin1(kPrefix);
    if (!probe.subscribe(prefix + QStringLiteral("/gateway/+/status")))
        return fail("subscribe", probe.errorString());
    std::vector<std::unique_ptr<JunkPeer>> junk;
    std::vector<quint16> ports;
    for (int i = 0; i < peers; ++i) {
        junk.push_back(std::make_unique<JunkPeer>());
        ports.push_back(junk.back()->port());
    }
    Gateway gateway(program, dir.path(), QStringLiteral("gateway"),
                    gatewayConfig(broker.port(), prefix, QStringLiteral("127.0.0.1"), ports));
    if (!gateway.running())
        return fail("the gateway did not start");
    if (!probe.waitForPayload(gatewayStatusTopic(prefix), "online", 10000))
        return fail("the gateway did not reach the broker");
    const double startRss = gateway.rssMb();
    const double load0 = loadAverage();
    const auto offered = [&] {
        qint64 total = 0;
        for (const auto& peer : junk)
            total += peer->written();
        return total;
    };
    const qint64 offered0 = offered();
    const double cpuFrom = gateway.cpuSeconds();
    double peak = 0;
    std::vector<double> perSecond;
    for (int s = 0; s < seconds; ++s) {
        runFor(1000);
        perSecond.push_back(gateway.rssMb());
        peak = std::max(peak, perSecond.back());
    }
    if (!gateway.running())
        return fail("the gateway ended during the run");
    std::printf("gateway, %d peers sending random bytes without end, %d s (load average %.2f "
                "before, %.2f after):\n",
                peers, seconds, load0, loadAverage());
    std::printf("  junk taken by the gateway: %.0f MB (%.1f MB/s); gateway CPU %.1f %%\n",
                static_cast<double>(offered() - offered0) / 1e6,
                static_cast<double>(offered() - offered0) / 1e6 / seconds,
                (gateway.cpuSeconds() - cpuFrom) / seconds * 100);
    std::printf("  gateway RSS: %.1f MB at the start, %.1f MB at the end, peak %.1f MB "
                "(VmHWM %.1f MB) (target <= 64 MB)\n",
                startRss, perSecond.empty() ? 0.0 : perSecond.back(), peak, gateway.peakRssMb());
    gateway.stop();
    return 0;
}

// One GET /metrics over HTTP/1.0: the answer, read until the gateway closes.
struct Scrape {
    double ms = 0;
    QByteArray answer;
};
Scrape scrapeOnce(quint16 port) {
    Scrape scrape;
    QTcpSocket socket;
    const qint64 t = nowNs();
    QObject::connect(&socket, &QTcpSocket::connected, &socket,
                     [&] { socket.write("GET /metrics HTTP/1.0\r\n\r\n"); });
    QObject::connect(&socket, &QTcpSocket::readyRead, &socket,
                     [&] { scrape.answer += socket.readAll(); });
    QEventLoop loop;
    QObject::connect(&socket, &QTcpSocket::disconnected, &loop, &QEventLoop::quit);
    QObject::connect(&socket, &QTcpSocket::errorOccurred, &loop, &QEventLoop::quit);
    QTimer::singleShot(10000, &loop, &QEventLoop::quit);
    socket.connectToHost(QHostAddress::LocalHost, port);
    loop.exec();
    scrape.answer += socket.readAll();
    scrape.ms = static_cast<double>(nowNs() - t) / 1e6;
    return scrape;
}

int metricsMode(const QString& program, int count, int scrapes) {
    QTemporaryDir dir;
    TestBroker broker;
    MqttProbe probe;
    if (const int failed = startBroker(broker, probe))
        return failed;
    const QString prefix = QString::fromLatin1(kPrefix);
    if (!probe.subscribe(prefix + QStringLiteral("/+/status")))
        return fail("subscribe", probe.errorString());
    QString error;
    const auto group = startModules(count, 0, &error);
    if (!group)
        return fail("simulators", error);
    QJsonObject config =
        gatewayConfig(broker.port(), prefix, QStringLiteral("127.0.0.1"), portsOf(*group));
    config.insert(QStringLiteral("metrics"),
                  QJsonObject{{QStringLiteral("listen"), QStringLiteral("127.0.0.1:0")}});
    Gateway gateway(program, dir.path(), QStringLiteral("gateway"), config);
    if (!gateway.running())
        return fail("the gateway did not start");
    quint16 port = 0;
    const auto portSaid = [&] {
        QFile log(dir.filePath(QStringLiteral("gateway.log")));
        if (!log.open(QIODevice::ReadOnly))
            return false;
        const QByteArray text = log.readAll();
        const qsizetype at = text.indexOf("metrics at http://127.0.0.1:");
        if (at < 0)
            return false;
        port = static_cast<quint16>(text.mid(at + 28, 5).split('/').first().toUInt());
        return port != 0;
    };
    if (!runUntil(portSaid, 10000))
        return fail("the gateway did not say where its metrics are");
    int onlineCount = 0;
    const auto allOnline = [&] {
        onlineCount = 0;
        for (int k = 1; k <= count; ++k)
            onlineCount +=
                probe.lastPayload(prefix + QStringLiteral("/m%1/status").arg(k)) == "online";
        return onlineCount == count;
    };
    if (!runUntil(allOnline, kOnlineTimeoutMs))
        return fail("not every module came online",
                    QStringLiteral("%1 of %2").arg(onlineCount).arg(count));
    // A few heartbeats, so that every histogram holds something.
    runFor(kHeartbeatMs + kSettleMs);

    // The gateway's CPU without scrapes, before and after them back to back.
    const auto cpuPerSecondIdle = [&] {
        const double cpu0 = gateway.cpuSeconds();
        const qint64 t = nowNs();
        runFor(5000);
        return (gateway.cpuSeconds() - cpu0) / (static_cast<double>(nowNs() - t) / 1e9);
    };
    const double idleBefore = cpuPerSecondIdle();
    std::vector<double> times;
    qsizetype bytes = 0;
    const double cpu0 = gateway.cpuSeconds();
    const qint64 from = nowNs();
    for (int i = 0; i < scrapes; ++i) {
        const Scrape s = scrapeOnce(port);
        if (!s.answer.startsWith("HTTP/1.0 200") && !s.answer.startsWith("HTTP/1.1 200"))
            return fail("a scrape failed", QString::fromLatin1(s.answer.left(80)));
        times.push_back(s.ms);
        bytes = s.answer.size() - (s.answer.indexOf("\r\n\r\n") + 4);
    }
    const double window = static_cast<double>(nowNs() - from) / 1e9;
    const double scrapingCpu = gateway.cpuSeconds() - cpu0;
    const double idleCpuPerSecond = (idleBefore + cpuPerSecondIdle()) / 2;
    const double cpuPerScrapeMs = (scrapingCpu - idleCpuPerSecond * window) / scrapes * 1000;
    std::sort(times.begin(), times.end());
    const Scrape last = scrapeOnce(port);
    const QByteArray body = last.answer.mid(last.answer.indexOf("\r\n\r\n") + 4);
    std::printf("modules                      %d (names m1..m%d)\n", count, count);
    std::printf("scrapes                      %d, one after another\n", scrapes);
    std::printf("text                         %lld bytes, %lld lines\n",
                static_cast<long long>(bytes), static_cast<long long>(body.count('\n')));
    std::printf("scrape, connect to last byte median %.2f ms, p95 %.2f ms, max %.2f ms\n",
                percentile(times, 0.5), percentile(times, 0.95), times.back());
    std::printf("gateway CPU per scrape       %.2f ms (beyond %.1f %% without scrapes)\n",
                cpuPerScrapeMs, idleCpuPerSecond * 100);
    std::printf("gateway RSS                  %.1f MB (peak %.1f MB)\n", gateway.rssMb(),
                gateway.peakRssMb());
    std::printf("load average (1 min)         %.2f\n", loadAverage());
    if (std::getenv("BRIMAL_BENCH_VERBOSE"))
        std::fwrite(body.constData(), 1, static_cast<std::size_t>(body.size()), stdout);
    return gateway.running() ? 0 : fail("the gateway ended during the run");
}

// Quiet modules behind a gateway with --allow-commands, first without
// discovery and then with it: how long until every module is online (and,
// with discovery, every config complete with the module's info), the bytes of
// the configs, the gateway's RSS; then Home Assistant's restart ("online" on
// homeassistant/status): how long until every config and every module's
// status came again, and the RSS after it.
int discoveryMode(const QString& program, int count) {
    constexpr int kEntities = 14; // with commands: 4 inputs x 3, reboot, dropped
    QTemporaryDir dir;
    TestBroker broker;
    if (!broker.start())
        return fail("broker", broker.errorString());
    // Connected before the modules listen: libmosquitto takes no descriptor
    // above FD_SETSIZE.
    std::array<MqttProbe, 2> probes;
    for (MqttProbe& probe : probes)
        if (!probe.connect(broker.host(), broker.port()))
            return fail("subscriber", probe.errorString());
    QString error;
    const auto group = startModules(count, 0, &error);
    if (!group)
        return fail("simulators", error);
    const std::vector<quint16> ports = portsOf(*group);
    const QString prefix = QString::fromLatin1(kPrefix);
    const QString ha = QStringLiteral("homeassistant");

    for (const bool discovery : {false, true}) {
        MqttProbe& probe = probes[discovery ? 1 : 0];
        if (!probe.subscribe(prefix + QStringLiteral("/+/status")) ||
            !probe.subscribe(ha + QStringLiteral("/#")))
            return fail("subscribe", probe.errorString());
        // Counted as they come: statuses "online", and configs with the device's serial.
        qsizetype seen = 0;
        int statuses = 0;
        int configs = 0;
        qint64 configBytes = 0;
        const auto tally = [&] {
            const QList<MqttMessage> all = probe.messages();
            for (; seen < all.size(); ++seen) {
                const MqttMessage& m = all[seen];
                if (m.topic.startsWith(ha + u'/')) {
                    if (m.topic.endsWith(QStringLiteral("/config")) &&
                        m.payload.contains("\"serial_number\"")) {
                        ++configs;
                        configBytes += m.payload.size() + m.topic.toUtf8().size();
                    }
                } else if (m.payload == "online") {
                    ++statuses;
                }
            }
        };
        const auto done = [&] {
            tally();
            return statuses >= count && (!discovery || configs >= count * kEntities);
        };
        QJsonObject config =
            gatewayConfig(broker.port(), prefix, QStringLiteral("127.0.0.1"), ports);
        if (discovery)
            config.insert(QStringLiteral("homeassistant"),
                          QJsonObject{{QStringLiteral("discovery_prefix"), ha},
                                      {QStringLiteral("per_component"), true}});
        const qint64 started = nowNs();
        Gateway gateway(program, dir.path(),
                        discovery ? QStringLiteral("ha") : QStringLiteral("plain"), config,
                        {QStringLiteral("--allow-commands")});
        if (!gateway.running() || !runUntil(done, kOnlineTimeoutMs))
            return fail("not every module came online, or not every config",
                        QStringLiteral("%1 online, %2 configs").arg(statuses).arg(configs));
        const double startMs = static_cast<double>(nowNs() - started) / 1e6;
        const double startCpu = gateway.cpuSeconds();
        runFor(kSettleMs);
        const char* what = discovery ? "with discovery" : "without discovery";
        std::printf("%s, %d modules: every module online%s after %.0f ms (gateway CPU %.2f s); "
                    "gateway RSS %.1f MB (peak %.1f MB)\n",
                    what, count, discovery ? " and every config complete" : "", startMs, startCpu,
                    gateway.rssMb(), gateway.peakRssMb());
        if (!discovery)
            continue;
        std::printf("  configs: %d, %.1f MB in all, %.0f bytes each on average\n", configs,
                    static_cast<double>(configBytes) / 1e6,
                    static_cast<double>(configBytes) / configs);
        // Home Assistant starts again.
        probe.clear();
        seen = 0;
        statuses = 0;
        configs = 0;
        configBytes = 0;
        const qint64 asked = nowNs();
        const double cpu0 = gateway.cpuSeconds();
        if (!probe.publish(ha + QStringLiteral("/status"), "online"))
            return fail("publish", probe.errorString());
        if (!runUntil(done, kOnlineTimeoutMs))
            return fail("not everything came again",
                        QStringLiteral("%1 statuses, %2 configs").arg(statuses).arg(configs));
        std::printf("  Home Assistant's restart: every config and status again after %.0f ms "
                    "(gateway CPU %.2f s); gateway RSS %.1f MB (peak %.1f MB)\n",
                    static_cast<double>(nowNs() - asked) / 1e6, gateway.cpuSeconds() - cpu0,
                    gateway.rssMb(), gateway.peakRssMb());
    }
    return 0;
}

} // namespace

// The gateway with `count` modules that all refuse (nothing listens on
// 127.0.0.2): its CPU once their attempts have backed off to the longest wait.
int unreachableMode(const QString& program, int count, int seconds) {
    QTemporaryDir dir;
    TestBroker broker;
    if (!broker.start())
        return fail("broker", broker.errorString());
    MqttProbe probe;
    const QString prefix = QString::fromLatin1(kIdlePrefix);
    const QString topic = gatewayStatusTopic(prefix);
    if (!probe.connect(broker.host(), broker.port()) || !probe.subscribe(topic))
        return fail("subscriber", probe.errorString());
    Gateway gateway(
        program, dir.path(), QStringLiteral("unreachable"),
        gatewayConfig(broker.port(), prefix, QStringLiteral("127.0.0.2"), refusingPorts(count)));
    if (!gateway.running() || !probe.waitForPayload(topic, "online", 60000)) {
        QFile log(dir.path() + QStringLiteral("/unreachable.log"));
        log.open(QIODevice::ReadOnly);
        return fail("the gateway did not reach the broker",
                    QString::fromUtf8(log.readAll().right(2000)));
    }
    // Waits double from 0.5 s to 30 s: after 0.5 + 1 + ... + 16 s, and one
    // longest wait more, every module is at the longest.
    constexpr int kBackedOffMs = 65000;
    runFor(kBackedOffMs);
    const double cpu0 = gateway.cpuSeconds();
    const qint64 from = nowNs();
    runFor(seconds * 1000);
    const double window = static_cast<double>(nowNs() - from) / 1e9;
    const double cpu = (gateway.cpuSeconds() - cpu0) / window * 100;
    std::printf("gateway, %d modules refusing, %d s measured after %d s of backing off:\n", count,
                seconds, kBackedOffMs / 1000);
    std::printf("  gateway CPU: %.2f %% of one core (target <= 2 %% at 10,000)\n", cpu);
    std::printf("  gateway RSS: %.1f MB, %.1f KB per module\n", gateway.rssMb(),
                gateway.rssMb() * 1e6 / count / 1024);
    return 0;
}

// Quiet modules behind a gateway with --allow-commands and Home Assistant's
// discovery, in each output and discovery form: how many messages a module
// costs at a start, counted by one subscriber to everything, until every
// module is online with its config and a settle after.
int startMode(const QString& program, int count) {
    QTemporaryDir dir;
    TestBroker broker;
    if (!broker.start())
        return fail("broker", broker.errorString());
    struct Form {
        const char* name;
        const char* output;
        bool perComponent;
    };
    const Form forms[] = {{"topics, a config per entity", "topics", true},
                          {"topics, a config per device", "topics", false},
                          {"json, a config per device", "json", false}};
    std::vector<MqttProbe> probes(std::size(forms));
    for (MqttProbe& probe : probes)
        if (!probe.connect(broker.host(), broker.port()))
            return fail("subscriber", probe.errorString());
    QString error;
    const auto group = startModules(count, 0, &error);
    if (!group)
        return fail("simulators", error);
    const std::vector<quint16> ports = portsOf(*group);
    const QString ha = QStringLiteral("homeassistant");
    for (std::size_t f = 0; f < std::size(forms); ++f) {
        // A prefix of its own for each form, so that nothing retained of
        // the one before counts.
        const QString prefix = QStringLiteral("start%1").arg(f);
        const QString haPrefix = ha + QString::number(f);
        MqttProbe& probe = probes[f];
        if (!probe.subscribe(prefix + QStringLiteral("/#")) ||
            !probe.subscribe(haPrefix + QStringLiteral("/#")))
            return fail("subscribe", probe.errorString());
        QJsonObject config =
            gatewayConfig(broker.port(), prefix, QStringLiteral("127.0.0.1"), ports);
        config.insert(QStringLiteral("output"), QString::fromLatin1(forms[f].output));
        config.insert(QStringLiteral("homeassistant"),
                      QJsonObject{{QStringLiteral("discovery_prefix"), haPrefix},
                                  {QStringLiteral("per_component"), forms[f].perComponent}});
        const auto done = [&] {
            int online = 0;
            int configs = 0;
            for (const MqttMessage& m : probe.messages()) {
                online += m.topic.endsWith(QStringLiteral("/status")) && m.payload == "online" &&
                          !m.topic.startsWith(prefix + QStringLiteral("/gateway/"));
                configs +=
                    m.topic.startsWith(haPrefix + u'/') && m.payload.contains("\"serial_number\"");
            }
            return online >= count && configs >= count;
        };
        Gateway gateway(program, dir.path(), prefix, config, {QStringLiteral("--allow-commands")});
        if (!gateway.running() || !runUntil(done, kOnlineTimeoutMs))
            return fail("not every module came online with its config", forms[f].name);
        runFor(kSettleMs);
        qsizetype modules = 0;
        qsizetype own = 0;
        for (const MqttMessage& m : probe.messages()) {
            if (m.topic.startsWith(prefix + QStringLiteral("/gateway/")) ||
                m.topic.contains(QStringLiteral("/brimal-") + prefix + QStringLiteral("-gw/")))
                ++own;
            else
                ++modules;
        }
        std::printf("%s, %d modules: %.2f messages a module at a start (%lld in all, and %lld "
                    "of the gateway's own)\n",
                    forms[f].name, count, static_cast<double>(modules) / count,
                    static_cast<long long>(modules), static_cast<long long>(own));
    }
    return 0;
}

// `count` modules chattering for `seconds` behind the gateway, after the
// same gateway with every module refusing as a baseline.
int chatterMode(const QString& program, int seconds, int count) {
    QTemporaryDir dir;

    TestBroker broker;
    MqttProbe probe;
    if (const int failed = startBroker(broker, probe))
        return failed;
    const QString prefix = QString::fromLatin1(kPrefix);
    const QString idlePrefix = QString::fromLatin1(kIdlePrefix);
    if (!probe.subscribe(prefix + QStringLiteral("/+/input/+")) ||
        !probe.subscribe(prefix + QStringLiteral("/+/status")) ||
        !probe.subscribe(idlePrefix + QStringLiteral("/gateway/+/status")))
        return fail("subscribe", probe.errorString());

    // The baseline: the same configuration, every module refusing (nothing
    // listens on 127.0.0.2), so none is ever online.
    double idleRssMb = 0;
    double idleCpu = 0;
    {
        Gateway idle(program, dir.path(), QStringLiteral("idle"),
                     gatewayConfig(broker.port(), idlePrefix, QStringLiteral("127.0.0.2"),
                                   refusingPorts(count)));
        const QString topic = gatewayStatusTopic(idlePrefix);
        if (!idle.running() || !probe.waitForPayload(topic, "online", 10000))
            return fail("the idle gateway did not reach the broker");
        const double cpu0 = idle.cpuSeconds();
        runFor(kIdleMs);
        idleCpu = (idle.cpuSeconds() - cpu0) / (kIdleMs / 1000.0) * 100;
        idleRssMb = idle.rssMb();
    }

    // The same total rate of input changes whatever the count: about 1,000 a second.
    const int chatterMs = std::max(kChatterMs, count);
    QString error;
    const auto group = startModules(count, chatterMs, &error);
    if (!group)
        return fail("simulators", error);
    // writes[module - 1]: every input-change report of the module.
    std::vector<Writes> writes(static_cast<std::size_t>(count));
    for (int k = 1; k <= count; ++k)
        tapReports(group->module(k), writes[static_cast<std::size_t>(k - 1)]);
    const std::vector<quint16> ports = portsOf(*group);

    const qint64 started = nowNs();
    Gateway gateway(program, dir.path(), QStringLiteral("gateway"),
                    gatewayConfig(broker.port(), prefix, QStringLiteral("127.0.0.1"), ports));
    if (!gateway.running())
        return fail("the gateway did not start");

    // Every module online, as the subscriber sees it.
    std::vector<char> online(static_cast<std::size_t>(count), 0);
    int onlineCount = 0;
    qsizetype seen = 0;
    const auto allOnline = [&] {
        const QList<MqttMessage> all = probe.messages();
        for (; seen < all.size(); ++seen) {
            const Topic t = parseTopic(all[seen].topic, prefix);
            if (t.module < 1 || t.module > count || t.rest != u"status")
                continue;
            const bool now = all[seen].payload == "online";
            char& flag = online[static_cast<std::size_t>(t.module - 1)];
            onlineCount += int(now) - int(flag);
            flag = now ? 1 : 0;
        }
        return onlineCount == count;
    };
    if (!runUntil(allOnline, kOnlineTimeoutMs))
        return fail("not every module came online",
                    QStringLiteral("%1 of %2").arg(onlineCount).arg(count));
    const double onlineAfter = static_cast<double>(nowNs() - started) / 1e9;
    runFor(kSettleMs);

    // The window.
    const qint64 from = nowNs();
    const double cpuFrom = gateway.cpuSeconds();
    const double ownCpuFrom = bench::cpuSeconds();
    const bool verbose = std::getenv("BRIMAL_BENCH_VERBOSE") != nullptr;
    std::vector<double> cpuPerSecond;
    for (int s = 0; s < seconds; ++s) {
        const double before = gateway.cpuSeconds();
        const qint64 t = nowNs();
        runFor(1000);
        cpuPerSecond.push_back((gateway.cpuSeconds() - before) / ((nowNs() - t) / 1e9) * 100);
    }
    const auto [lowCpu, peakCpu] = std::minmax_element(cpuPerSecond.begin(), cpuPerSecond.end());
    const qint64 to = nowNs();
    const double window = static_cast<double>(to - from) / 1e9;
    const double cpu = (gateway.cpuSeconds() - cpuFrom) / window * 100;
    const double ownCpu = (bench::cpuSeconds() - ownCpuFrom) / window * 100;
    const double rssMb = gateway.rssMb();
    const double peakRssMb = gateway.peakRssMb();
    allOnline();
    const int onlineAtEnd = onlineCount;
    runFor(kDrainMs);
    if (!gateway.running())
        return fail("the gateway ended during the run");

    // Each state received on PREFIX/mK/input/N matched to the latest report
    // of that input with that state written before it was received.
    std::vector<double> latencies;
    // Verbose: the worst latency of the reports written in each second of the window.
    std::vector<double> worstPerSecond(static_cast<std::size_t>(seconds) + 1, 0.0);
    qint64 unmatched = 0;
    qint64 again = 0;
    qint64 offlineInWindow = 0;
    for (const MqttMessage& m : probe.messages()) {
        if (m.receivedNs < from)
            continue;
        const Topic t = parseTopic(m.topic, prefix);
        if (t.module < 1 || t.module > count)
            continue;
        if (t.rest == u"status") {
            offlineInWindow += m.payload != "online" && m.receivedNs <= to;
            continue;
        }
        if (!t.rest.startsWith(QStringLiteral("input/")))
            continue;
        const int n = t.rest.mid(6).toInt();
        if (n < 0 || n > 3 || (m.payload != "0" && m.payload != "1"))
            continue;
        Write* w = writtenBefore(writes[static_cast<std::size_t>(t.module - 1)], n,
                                 m.payload == "1", m.receivedNs);
        if (!w) {
            ++unmatched;
            continue;
        }
        if (w->ns < from || w->ns > to)
            continue;
        if (w->matched) {
            ++again;
            continue;
        }
        w->matched = true;
        latencies.push_back(static_cast<double>(m.receivedNs - w->ns) / 1e6);
        double& worst = worstPerSecond[static_cast<std::size_t>((w->ns - from) / 1000000000)];
        worst = std::max(worst, latencies.back());
    }
    qint64 written = 0;
    qint64 missed = 0;
    for (const Writes& module : writes)
        countWritten(module, from, to, written, missed);
    std::sort(latencies.begin(), latencies.end());

    const double perModuleKb = rssMb * 1e6 / count / 1024;
    std::printf("gateway, %d modules chattering (each about one input change every %d ms), %d s "
                "measured:\n",
                count, chatterMs, seconds);
    std::printf("  every module online after %.1f s; still online at the end: %d, offline "
                "reported in the window: %lld\n",
                onlineAfter, onlineAtEnd, static_cast<long long>(offlineInWindow));
    std::printf("  gateway CPU: %.1f %% of one core (per second: %.1f-%.1f %%) (target <= 20 %%)\n",
                cpu, *lowCpu, *peakCpu);
    std::printf("  this process (modules and subscriber) CPU: %.1f %% of one core\n", ownCpu);
    // An event is a report read and published, or a link check asked and answered.
    const double heartbeats = count * window * 1000.0 / kHeartbeatMs;
    std::printf("  gateway CPU per event: %.1f us (%lld reports + %.0f link checks; target <= 40 "
                "us)\n",
                cpu / 100 * window * 1e6 / (static_cast<double>(written) + heartbeats),
                static_cast<long long>(written), heartbeats);
    std::printf("  gateway RSS: %.1f MB, peak %.1f MB; %.1f KB per module (target <= 64 KB)\n",
                rssMb, peakRssMb, perModuleKb);
    std::printf("  gateway RSS with none of its %d modules online: %.1f MB (CPU %.1f %%); "
                "%.1f KB more per module online\n",
                count, idleRssMb, idleCpu, (rssMb - idleRssMb) * 1e6 / count / 1024);
    std::printf("  input changes written %lld, received and matched %zu, missed %lld, received "
                "twice %lld, received unmatched %lld\n",
                static_cast<long long>(written), latencies.size(), static_cast<long long>(missed),
                static_cast<long long>(again), static_cast<long long>(unmatched));
    std::printf("  report written -> subscriber: p50 %.2f ms, p99 %.2f ms, max %.2f ms "
                "(target p99 <= 20 ms)\n",
                percentile(latencies, 0.5), percentile(latencies, 0.99),
                latencies.empty() ? 0.0 : latencies.back());
    if (verbose)
        for (std::size_t i = 0; i < cpuPerSecond.size(); ++i)
            std::printf("    second %2zu: gateway CPU %5.1f %%, worst latency %7.2f ms\n", i + 1,
                        cpuPerSecond[i], worstPerSecond[i]);
    gateway.stop();
    return 0;
}

int main(int argc, char* argv[]) {
    // This process holds a listener and a connection per module: the same
    // event loop as the gateway and the simulator, so that it keeps up.
    QCoreApplication::setEventDispatcher(new brimal::io::EpollDispatcher);
    // A listener and a client per module here, a connection per module in the gateway.
    brimal::io::raiseOpenFileLimit();
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    const auto number = [&](int i, int fallback) {
        return argc > i ? std::atoi(argv[i]) : fallback;
    };
    const auto modeIs = [&](const char* name) {
        return argc >= 3 && std::strcmp(argv[2], name) == 0;
    };
    const auto usage = [](const char* what) {
        std::fprintf(stderr, "bench_gateway: %s\n", what);
        return 2;
    };
    const QString program = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    const QByteArray range = "1 to " + QByteArray::number(brimal::sim::kMaxModules);
    const auto modulesOk = [](int count) {
        return count >= 1 && count <= brimal::sim::kMaxModules;
    };
    if (modeIs("unreachable")) {
        const int count = number(3, 10000);
        const int seconds = number(4, 30);
        if (count < 1 || seconds < 1 || count > 40000)
            return usage("MODULES 1 to 40000, SECONDS at least 1");
        return unreachableMode(program, count, seconds);
    }
    if (modeIs("start") || modeIs("discovery")) {
        const int count = number(3, 1000);
        if (!modulesOk(count))
            return usage(("MODULES must be " + range).constData());
        return modeIs("start") ? startMode(program, count) : discoveryMode(program, count);
    }
    if (modeIs("metrics")) {
        const int count = number(3, 1000);
        const int scrapes = number(4, 50);
        if (!modulesOk(count) || scrapes < 1)
            return usage(("MODULES must be " + range + ", N at least 1").constData());
        return metricsMode(program, count, scrapes);
    }
    if (argc >= 4 && (modeIs("flood") || modeIs("junk"))) {
        const int k = number(3, 0);
        const int seconds = number(4, 30);
        if (k < 0 || k > 100 || seconds < 1)
            return usage("K must be 0 to 100, SECONDS at least 1");
        return modeIs("flood") ? floodMode(program, k, seconds)
                               : junkMode(program, std::max(k, 1), seconds);
    }
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: bench_gateway GATEWAY [SECONDS] [MODULES]\n"
                             "       bench_gateway GATEWAY flood|junk K [SECONDS]\n"
                             "       bench_gateway GATEWAY metrics [MODULES] [N]\n"
                             "       bench_gateway GATEWAY discovery [MODULES]\n"
                             "       bench_gateway GATEWAY start [MODULES]\n"
                             "       bench_gateway GATEWAY unreachable [MODULES] [SECONDS]\n");
        return 2;
    }
    const int seconds = number(2, 30);
    const int count = number(3, 1000);
    if (seconds < 1 || !modulesOk(count))
        return usage(("SECONDS must be at least 1, MODULES " + range).constData());
    return chatterMode(program, seconds, count);
}
