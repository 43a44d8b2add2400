// brimal-gateway (the real program, a process of its own) watching many
// simulated modules whose inputs chatter, publishing to a mosquitto broker on
// loopback, with one subscriber: the gateway's CPU share and RSS, and how
// long an input change takes from the module to the subscriber.
//
//   bench_gateway GATEWAY [SECONDS] [MODULES]      defaults: 30 s, 1,000 modules
//
// The modules (one SimulatorGroup, each toggling a random input about once a
// second) and the subscriber (an MqttProbe, on its own network thread) live in
// this process, so that the time each input-change report is handed to a
// module's socket (the simulator's output tap) and the time the subscriber
// receives PREFIX/MODULE/input/N are read from one steady clock. Loopback only.
#include "process_stats.h"
#include "protocol/process_limits.h"
#include "sim/simulator_group.h"
#include "support/mqtt_probe.h"
#include "support/test_broker.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace {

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
            const QJsonObject& config) {
        const QString path = dir + u'/' + name + QStringLiteral(".json");
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(QJsonDocument(config).toJson()) < 0)
            return;
        file.close();
        process_.setStandardOutputFile(QProcess::nullDevice());
        process_.setStandardErrorFile(dir + u'/' + name + QStringLiteral(".log"));
        process_.start(program, {QStringLiteral("--config"), path});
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
    return {{QStringLiteral("broker"),
             QJsonObject{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("port"), brokerPort},
                         {QStringLiteral("client_id"), prefix + QStringLiteral("-gw")},
                         {QStringLiteral("prefix"), prefix}}},
            {QStringLiteral("heartbeat_ms"), kHeartbeatMs},
            {QStringLiteral("reply_timeout_ms"), kReplyTimeoutMs},
            {QStringLiteral("modules"), modules}};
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

} // namespace

int main(int argc, char* argv[]) {
    if (argc < 2 || argc > 4) {
        std::fprintf(stderr, "usage: bench_gateway GATEWAY [SECONDS] [MODULES]\n");
        return 2;
    }
    const QString program = QString::fromLocal8Bit(argv[1]);
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
    const int count = argc > 3 ? std::atoi(argv[3]) : 1000;
    if (seconds < 1 || count < 1 || count > brimal::sim::kMaxModules) {
        std::fprintf(stderr, "bench_gateway: SECONDS must be at least 1, MODULES 1 to %d\n",
                     brimal::sim::kMaxModules);
        return 2;
    }
    // A listener and a client per module here, a connection per module in the gateway.
    brimal::protocol::raiseOpenFileLimit();
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;

    TestBroker broker;
    if (!broker.start())
        return fail("broker", broker.errorString());
    MqttProbe probe;
    if (!probe.connect(broker.host(), broker.port()))
        return fail("subscriber", probe.errorString());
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
        std::vector<quint16> refusing;
        for (int k = 0; k < count; ++k)
            refusing.push_back(static_cast<quint16>(20000 + k)); // two modules never share a port
        Gateway idle(
            program, dir.path(), QStringLiteral("idle"),
            gatewayConfig(broker.port(), idlePrefix, QStringLiteral("127.0.0.2"), refusing));
        const QString topic =
            idlePrefix + QStringLiteral("/gateway/") + idlePrefix + QStringLiteral("-gw/status");
        if (!idle.running() || !probe.waitForPayload(topic, "online", 10000))
            return fail("the idle gateway did not reach the broker");
        const double cpu0 = idle.cpuSeconds();
        runFor(kIdleMs);
        idleCpu = (idle.cpuSeconds() - cpu0) / (kIdleMs / 1000.0) * 100;
        idleRssMb = idle.rssMb();
    }

    brimal::sim::Options options;
    options.address = QHostAddress::LocalHost;
    options.port = 0;
    options.modules = count;
    options.chatterMs = kChatterMs;
    options.quiet = true;
    brimal::sim::SimulatorGroup group(options);
    QString error;
    quint16 failedPort = 0;
    if (!group.start(&error, &failedPort))
        return fail("simulators", error);
    // writes[module - 1][input]: every input-change report, in the order written.
    std::vector<std::array<std::vector<Write>, 4>> writes(static_cast<std::size_t>(count));
    std::vector<quint16> ports;
    for (int k = 1; k <= count; ++k) {
        ports.push_back(group.module(k).port());
        auto& own = writes[static_cast<std::size_t>(k - 1)];
        group.module(k).setOutputTap([&own](int, const QByteArray& bytes) {
            // 0x31 N S: an input-change report; S is 0xFE for a closed input.
            if (bytes.size() == 3 && static_cast<std::uint8_t>(bytes[0]) == 0x31 &&
                static_cast<std::uint8_t>(bytes[1]) < 4)
                own[static_cast<std::uint8_t>(bytes[1])].push_back(
                    {nowNs(),
                     static_cast<std::uint8_t>(255 - static_cast<std::uint8_t>(bytes[2]))});
        });
    }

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
        const auto state = static_cast<std::uint8_t>(m.payload == "1");
        auto& list = writes[static_cast<std::size_t>(t.module - 1)][static_cast<std::size_t>(n)];
        auto it = std::upper_bound(list.begin(), list.end(), m.receivedNs,
                                   [](qint64 ns, const Write& w) { return ns < w.ns; });
        while (it != list.begin() && std::prev(it)->state != state)
            --it;
        if (it == list.begin()) {
            ++unmatched;
            continue;
        }
        Write& w = *std::prev(it);
        if (w.ns < from || w.ns > to)
            continue;
        if (w.matched) {
            ++again;
            continue;
        }
        w.matched = true;
        latencies.push_back(static_cast<double>(m.receivedNs - w.ns) / 1e6);
        double& worst = worstPerSecond[static_cast<std::size_t>((w.ns - from) / 1000000000)];
        worst = std::max(worst, latencies.back());
    }
    qint64 written = 0;
    qint64 missed = 0;
    for (const auto& module : writes)
        for (const auto& list : module)
            for (const Write& w : list)
                if (w.ns >= from && w.ns <= to) {
                    ++written;
                    missed += !w.matched;
                }
    std::sort(latencies.begin(), latencies.end());

    const double perModuleKb = rssMb * 1e6 / count / 1024;
    std::printf("gateway, %d modules chattering (about one input change a second each), %d s "
                "measured:\n",
                count, seconds);
    std::printf("  every module online after %.1f s; still online at the end: %d, offline "
                "reported in the window: %lld\n",
                onlineAfter, onlineAtEnd, static_cast<long long>(offlineInWindow));
    std::printf("  gateway CPU: %.1f %% of one core (per second: %.1f-%.1f %%) (target <= 20 %%)\n",
                cpu, *lowCpu, *peakCpu);
    std::printf("  this process (modules and subscriber) CPU: %.1f %% of one core\n", ownCpu);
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
