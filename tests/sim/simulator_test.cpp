// The simulator as a peer sees it: through loopback clients.
#include "sim/options.h"
#include "sim/simulator.h"
#include "sim/simulator_group.h"
#include "support/plain_socket.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <cerrno>
#include <fstream>

#ifndef Q_OS_WIN
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace brimal::sim;

namespace {

QByteArray bytes(std::initializer_list<int> values) {
    QByteArray a;
    for (int v : values)
        a.append(char(v));
    return a;
}

// A loopback client that keeps every read apart.
struct Client {
    QTcpSocket socket;
    QByteArray received;
    QList<QByteArray> reads;
    bool closed = false;
    QAbstractSocket::SocketError error = QAbstractSocket::UnknownSocketError;

    bool paused = false;

    explicit Client(quint16 port, const QHostAddress& host = QHostAddress::LocalHost) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { take(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket,
                         [this](QAbstractSocket::SocketError e) { error = e; });
        socket.connectToHost(host, port);
    }
    void send(const QByteArray& b) { socket.write(b); }
    // Reads nothing for a while: Qt keeps one byte, the kernel the rest.
    void pause() {
        paused = true;
        socket.setReadBufferSize(1);
    }
    void resume() {
        paused = false;
        socket.setReadBufferSize(0);
        take();
    }

private:
    void take() {
        if (paused)
            return;
        {
            const QByteArray chunk = socket.readAll();
            if (chunk.isEmpty())
                return;
            reads << chunk;
            received += chunk;
        }
    }
};

Options quietOptions() {
    Options o;
    o.port = 0;
    o.quiet = true;
    return o;
}

// A client that sends and never reads: Qt takes one byte, the kernel the rest.
struct Hog {
    QTcpSocket socket;
    explicit Hog(quint16 port) {
        socket.setReadBufferSize(1);
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void startReading() {
        socket.setReadBufferSize(0);
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] { socket.readAll(); });
        socket.readAll();
    }
};

Simulator::ClientCounters countersOf(const Simulator& sim, int connection) {
    for (const auto& k : sim.clientCounters())
        if (k.connection == connection)
            return k;
    return {};
}

// The simulator's executable, with its standard output collected.
struct SimProcess {
    QProcess process;
    QByteArray out;
    explicit SimProcess(const QStringList& args, int descriptorLimit = 0) {
        QObject::connect(&process, &QProcess::readyReadStandardOutput, &process,
                         [this] { out += process.readAllStandardOutput(); });
#ifndef Q_OS_WIN
        if (descriptorLimit > 0)
            process.setChildProcessModifier([descriptorLimit] {
                const rlimit limit{rlim_t(descriptorLimit), rlim_t(descriptorLimit)};
                ::setrlimit(RLIMIT_NOFILE, &limit);
            });
#else
        (void)descriptorLimit;
#endif
        process.start(BRIMAL_SIM_EXE, args);
    }
    ~SimProcess() {
        process.kill();
        process.waitForFinished(5000); // reaping only; the test is over
    }
};

quint16 freePort() {
    QTcpServer probe;
    return probe.listen(QHostAddress::LocalHost, 0) ? probe.serverPort() : 0;
}

// The ports of the "module K: HOST:PORT" lines, by K; empty until every one is there.
QList<quint16> modulePorts(const QByteArray& out, int modules) {
    static const QRegularExpression line(QStringLiteral("^module (\\d+): 127\\.0\\.0\\.1:(\\d+)$"),
                                         QRegularExpression::MultilineOption);
    QList<quint16> ports(modules, 0);
    for (auto it = line.globalMatch(QString::fromUtf8(out)); it.hasNext();) {
        const auto m = it.next();
        const int k = m.captured(1).toInt();
        if (k < 1 || k > modules)
            return {};
        ports[k - 1] = m.captured(2).toUShort();
    }
    return ports.contains(0) ? QList<quint16>{} : ports;
}

// "HOST:PORT" of each "module K: HOST:PORT" line, by K; empty until every one is there.
QStringList moduleAddresses(const QByteArray& out, int modules) {
    static const QRegularExpression line(QStringLiteral("^module (\\d+): (\\S+)$"),
                                         QRegularExpression::MultilineOption);
    QStringList where(modules);
    for (auto it = line.globalMatch(QString::fromUtf8(out)); it.hasNext();) {
        const auto m = it.next();
        const int k = m.captured(1).toInt();
        if (k < 1 || k > modules)
            return {};
        where[k - 1] = m.captured(2);
    }
    return where.contains(QString()) ? QStringList{} : where;
}

// A client of the module at "HOST:PORT" (an IPv4 address).
std::unique_ptr<Client> clientOf(const QString& where) {
    return std::make_unique<Client>(where.section(u':', 1).toUShort(),
                                    QHostAddress(where.section(u':', 0, 0)));
}

#ifndef Q_OS_WIN
// The resident memory of a process, from /proc, in KB.
qint64 rssKb(qint64 pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atoll(line.c_str() + 6);
    return -1;
}

// A plain loopback client that sends and never reads, with the kernel's
// buffers on its side kept small so that the simulator's own bound is what
// holds it back soon.
struct SilentHog {
    int fd = -1;
    explicit SilentHog(quint16 port) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            fd = -1;
        }
    }
    ~SilentHog() { close(); }
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Module-type commands, five bytes back each, as many as the kernel takes.
    void send() const {
        static const QByteArray commands(16 * 1024, char(0x03));
        while (::send(fd, commands.constData(), size_t(commands.size()),
                      MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
        }
    }
};
#endif

// Under wine, a Windows Qt client mostly, but not always, fails to hear of an
// end (a reset, or a close) that comes right after data; a Linux client of the
// same simulator does hear it. What follows is left to the Linux run, since
// an expected failure that sometimes passes would fail the run.
#define SKIP_UNDER_WINE_FOR_AN_END_RIGHT_AFTER_DATA()                                              \
    if (brimal::test::plain::underWine())                                                          \
    QSKIP("wine: an end right after data is not always heard by a Windows Qt client")

#define START(sim)                                                                                 \
    QVERIFY((sim).start());                                                                        \
    QVERIFY((sim).port() != 0)

} // namespace

class SimulatorTest : public QObject {
    Q_OBJECT
private slots:
    void replies_data();
    void replies();
    void framesSplitAndJoinedAcrossReads();
    void inputChangeReachesEveryClientAtOnceWithoutBounceTime();
    void bounceSuppressionAndProcessingOff();
    void rebootClosesRefusesAndComesBackWithState();
    void closeAndResetAfterCommands();
    void replyDelaySilentSplitAndCoalesce();
    void floodGarbageAndMaxClients();
    void consoleAndScript();
    void options_data();
    void options();
    void executableRejectsBadArgumentsAndBusyPort();
    void halfCloseGetsEveryReplyThenTheEnd_data();
    void halfCloseGetsEveryReplyThenTheEnd();
    void backPressureHoldsAClientThatNeverReads_data();
    void backPressureHoldsAClientThatNeverReads();
    void replayWaitsForAClientThatDoesNotRead();
    void acceptPausesWhenDescriptorsRunOut();
    void rebootAndResetReportWhatNeverArrives_data();
    void rebootAndResetReportWhatNeverArrives();
    void rebootRefusesAClientThatReconnectsAtOnce();
    void rebootThatCannotListenAgainEndsTheSimulator();
    void numbersAreDecimalOrHex_data();
    void numbersAreDecimalOrHex();
    void scriptLinesAreCheckedWhenLoading_data();
    void scriptLinesAreCheckedWhenLoading();
    void longScriptWaitsDoNotOverflow();
    void aFifoScriptRunsAsItIsWrittenAndEndsAtItsEnd();
    void traceIsLimitedPerClient();
    void modulesAnswerAndReportEachOnItsOwn();
    void modulesTakeConsecutivePortsAndABusyOneEndsTheStart();
    void modulesHoldClientsThatNeverReadWithinTheirBound();
    void modulesNameThemselvesInTrafficAndScripts_data();
    void modulesNameThemselvesInTrafficAndScripts();
    void openFileLimitIsRaisedToTheHardLimit();
    void addressesShareTheModules_data();
    void addressesShareTheModules();
    void modulesListenOnSeveralAddresses();
    void mostModulesStartAndTheLastAnswers();
};

void SimulatorTest::replies_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("link check") << QStringList{} << bytes({0x01}) << bytes({0x01});
    // 03, type, version high, version low, minor
    QTest::newRow("module type") << QStringList{} << bytes({0x03})
                                 << bytes({0x03, 0x03, 0x00, 0x01, 0x02});
    QTest::newRow("module type set") << QStringList{"--type", "1", "--module-version", "258.7"}
                                     << bytes({0x03}) << bytes({0x03, 0x01, 0x01, 0x02, 0x07});
    // 04, serial high, serial low
    QTest::newRow("serial") << QStringList{} << bytes({0x04}) << bytes({0x04, 0x12, 0x34});
    QTest::newRow("set then get options")
        << QStringList{} << bytes({0x30, 0x02, 0x00, 0x07, 0x31, 0x02})
        << bytes({0x30, 0x31, 0x02, 0xFF, 0x00, 0x07});
    QTest::newRow("set options of input 4")
        << QStringList{} << bytes({0x30, 0x04, 0x01, 0x05}) << bytes({0x0F});
    // 31, input, inverted state, processing, duration
    QTest::newRow("get options") << QStringList{"--input", "1:1:1:9"} << bytes({0x31, 0x01})
                                 << bytes({0x31, 0x01, 0xFE, 0x01, 0x09});
    QTest::newRow("states") << QStringList{"--input", "1:1", "--input", "3:1"} << bytes({0x32})
                            << bytes({0x32, 0xFF, 0xFE, 0xFF, 0xFE});
    QTest::newRow("unknown code") << QStringList{} << bytes({0x55}) << bytes({0x0F});
}

void SimulatorTest::replies() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, sent);
    QFETCH(QByteArray, expected);
    ParseResult parsed =
        parseOptions(QStringList{"brimal-sim", "--listen", "127.0.0.1:0", "--quiet"} + args);
    QVERIFY2(parsed.options, qPrintable(parsed.error));
    Simulator sim(*parsed.options);
    START(sim);
    Client c(sim.port());
    c.send(sent);
    QTRY_COMPARE(c.received, expected);
}

void SimulatorTest::framesSplitAndJoinedAcrossReads() {
    Options o = quietOptions();
    o.quiet = false;
    Simulator sim(o);
    QStringList traffic;
    sim.setTrafficSink([&](const QString& line) { traffic << line.section(u' ', 2); });
    START(sim);
    Client c(sim.port());
    QTRY_COMPARE(c.socket.state(), QAbstractSocket::ConnectedState);
    c.send(bytes({0x30, 0x01}));
    c.socket.flush();
    QTest::qWait(30);
    QVERIFY(c.received.isEmpty()); // half a frame: waits for the rest
    c.send(bytes({0x00, 0x05, 0x01, 0x04}));
    QTRY_COMPARE(c.received, bytes({0x30, 0x01, 0x04, 0x12, 0x34}));
    QCOMPARE(sim.inputSetup(1).processing, 0);
    // One traffic line per connection change and per packet in and out.
    QCOMPARE(traffic.mid(1), (QStringList{"connected", "in 30 01 00 05", "out 30", "in 01",
                                          "out 01", "in 04", "out 04 12 34"}));
}

void SimulatorTest::inputChangeReachesEveryClientAtOnceWithoutBounceTime() {
    Options o = quietOptions();
    o.inputs[2].duration = 0;
    Simulator sim(o);
    START(sim);
    Client a(sim.port()), b(sim.port());
    QTRY_COMPARE(sim.clientCount(), 2);
    sim.setInput(2, true);
    QCOMPARE(sim.inputState(2), 1);
    QTRY_COMPARE(a.received, bytes({0x31, 0x02, 0xFE}));
    QTRY_COMPARE(b.received, bytes({0x31, 0x02, 0xFE}));
    sim.setInput(2, true); // no change, no report
    sim.toggleInput(2);
    QTRY_COMPARE(a.received, bytes({0x31, 0x02, 0xFE, 0x31, 0x02, 0xFF}));
}

void SimulatorTest::bounceSuppressionAndProcessingOff() {
    Options o = quietOptions();
    o.inputs[0].duration = 2; // 40 ms
    o.inputs[1].duration = 0;
    o.inputs[1].processing = 0;
    Simulator sim(o);
    START(sim);
    Client c(sim.port());
    QTRY_COMPARE(sim.clientCount(), 1);

    sim.pulseInput(0, 10); // shorter than the bounce time: never reported
    sim.setInput(1, true); // processing off: taken, not reported
    QTest::qWait(120);
    QVERIFY(c.received.isEmpty());
    QCOMPARE(sim.inputState(0), 0);
    QCOMPARE(sim.inputState(1), 1);

    QElapsedTimer held;
    held.start();
    sim.setInput(0, true);
    QTRY_COMPARE(c.received, bytes({0x31, 0x00, 0xFE}));
    QVERIFY(held.elapsed() >= 40);
    c.send(bytes({0x32}));
    QTRY_COMPARE(c.received.mid(3), bytes({0x32, 0xFE, 0xFE, 0xFF, 0xFF}));
}

void SimulatorTest::rebootClosesRefusesAndComesBackWithState() {
    Options o = quietOptions();
    o.rebootMs = 300;
    Simulator sim(o);
    START(sim);
    const quint16 port = sim.port();
    Client c(port);
    c.send(bytes({0x30, 0x03, 0x00, 0x11, 0x02}));
    SKIP_UNDER_WINE_FOR_AN_END_RIGHT_AFTER_DATA();
    QTRY_VERIFY(c.closed);
    QCOMPARE(c.received, bytes({0x30}));
    QVERIFY(!sim.listening());
    // The port stays the module's: nothing else of this host takes it
    // meanwhile (as a client's own port, or another server's), or the module
    // could not come back on it.
    QTcpSocket taker;
    QVERIFY(!taker.bind(QHostAddress::LocalHost, port, QAbstractSocket::DontShareAddress));
    Client refused(port);
    QTRY_COMPARE(refused.error, QAbstractSocket::ConnectionRefusedError);
    QTRY_VERIFY_WITH_TIMEOUT(sim.listening(), 5000);
    QCOMPARE(sim.port(), port);
    Client back(port);
    back.send(bytes({0x31, 0x03}));
    QTRY_COMPARE(back.received, bytes({0x31, 0x03, 0xFF, 0x00, 0x11}));
}

void SimulatorTest::closeAndResetAfterCommands() {
    Options o = quietOptions();
    o.closeAfter = 2;
    Simulator closing(o);
    START(closing);
    Client c(closing.port());
    c.send(bytes({0x01, 0x04, 0x01}));
    QTRY_VERIFY(c.closed);
    QCOMPARE(c.received, bytes({0x01, 0x04, 0x12, 0x34}));
    QCOMPARE(c.error, QAbstractSocket::RemoteHostClosedError);

    o.closeAfter = 0;
    o.resetAfter = 1;
    o.split = true; // the reset waits for the reply to drip out
    Simulator resetting(o);
    START(resetting);
    Client r(resetting.port());
    r.send(bytes({0x03}));
    QTRY_VERIFY(r.closed);
    QCOMPARE(r.received, bytes({0x03, 0x03, 0x00, 0x01, 0x02}));
}

void SimulatorTest::replyDelaySilentSplitAndCoalesce() {
    Options o = quietOptions();
    o.replyDelayMs = 150;
    o.silent = {0x01};
    Simulator delayed(o);
    START(delayed);
    Client d(delayed.port());
    QElapsedTimer t;
    t.start();
    d.send(bytes({0x01, 0x04}));
    QTRY_COMPARE(d.received, bytes({0x04, 0x12, 0x34}));
    QVERIFY(t.elapsed() >= 140);

    Options s = quietOptions();
    s.split = true;
    Simulator splitting(s);
    START(splitting);
    Client sc(splitting.port());
    sc.send(bytes({0x03}));
    QTRY_COMPARE(sc.received, bytes({0x03, 0x03, 0x00, 0x01, 0x02}));
    QVERIFY(sc.reads.size() >= 2);

    Options co = quietOptions();
    co.coalesce = true;
    co.inputs[3].duration = 0;
    Simulator coalescing(co);
    START(coalescing);
    Client cc(coalescing.port());
    cc.send(bytes({0x01}));
    QTRY_COMPARE(coalescing.clientCount(), 1);
    QTest::qWait(50);
    QVERIFY(cc.received.isEmpty()); // held for the next report
    coalescing.setInput(3, true);
    QTRY_COMPARE(cc.received, bytes({0x01, 0x31, 0x03, 0xFE}));
    QCOMPARE(cc.reads.size(), 1);
}

void SimulatorTest::floodGarbageAndMaxClients() {
    Options o = quietOptions();
    o.flood = 20000;
    o.garbage = 0;
    o.maxClients = 1;
    Simulator flooding(o);
    START(flooding);
    Client f(flooding.port());
    QTRY_COMPARE_WITH_TIMEOUT(f.received.size(), 60000, 20000);
    for (int i = 0; i < 20000; ++i) {
        QCOMPARE(f.received[i * 3], char(0x31));
        QCOMPARE(int(f.received[i * 3 + 1]), i % 4);
    }
    Client second(flooding.port());
    QTRY_VERIFY(second.closed || second.error != QAbstractSocket::UnknownSocketError);
    QCOMPARE(flooding.clientCount(), 1);

    Options g = quietOptions();
    g.garbage = 101;
    Simulator garbage(g);
    START(garbage);
    Client gc(garbage.port());
    QTRY_COMPARE(gc.received.size(), 101);
}

void SimulatorTest::consoleAndScript() {
    Options o = quietOptions();
    o.inputs[1].duration = 0;
    Simulator sim(o);
    START(sim);
    QCOMPARE(sim.runCommand("set 1 1"), "input 1: 1");
    QCOMPARE(sim.inputState(1), 1);
    QCOMPARE(sim.runCommand("toggle 1"), "input 1: 0");
    QVERIFY(sim.runCommand("status").contains("input 1: state 0, processing on, bounce 0 x 20 ms"));
    QVERIFY(sim.runCommand("set 4 1").startsWith("not understood"));
    QVERIFY(sim.runCommand("jump").startsWith("not understood"));
    // A pulse is a wait like a script's: at most 24 h.
    QVERIFY(sim.runCommand("pulse 1 86400001").startsWith("not understood"));
    QVERIFY(sim.runCommand("help").contains("pulse N MS"));
    bool quit = false;
    sim.runCommand("quit", &quit);
    QVERIFY(quit);

    QTemporaryFile script;
    QVERIFY(script.open());
    script.write("# close input 1, then open it\n10 set 1 1\n20 toggle 1 # comment\n");
    script.close();
    QString error;
    QVERIFY(sim.loadScript(script.fileName(), &error));
    Client c(sim.port());
    QTRY_COMPARE(c.received, bytes({0x31, 0x01, 0xFE, 0x31, 0x01, 0xFF}));

    QTemporaryFile bad;
    QVERIFY(bad.open());
    bad.write("soon set 1 1\n");
    bad.close();
    QVERIFY(!sim.loadScript(bad.fileName(), &error));
    QVERIFY(error.contains(":1: expected"));
}

void SimulatorTest::options_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("error");  // empty: accepted
    QTest::addColumn<QString>("asks");   // "help" or "version": neither options nor an error
    QTest::addColumn<QString>("listen"); // ADDRESS:PORT it listens on; empty: not checked
    const QString none;
    QTest::newRow("none") << QStringList{} << none << none << none;
    QTest::newRow("everything")
        << QStringList{"--listen",   "[::1]:9000",    "--type=4", "--serial",
                       "0x10",       "--input",       "0:1:0:0",  "--reboot-ms",
                       "100",        "--chatter",     "50",       "--close-after",
                       "3",          "--reset-after", "4",        "--reply-delay",
                       "5",          "--silent",      "01,0x03",  "--split",
                       "--coalesce", "--flood",       "6",        "--garbage",
                       "7",          "--max-clients", "8",        "--quiet"}
        << none << none << none;
    QTest::newRow("unknown") << QStringList{"--fast"} << "unknown option '--fast' (see --help)"
                             << none << none;
    QTest::newRow("missing value")
        << QStringList{"--flood"} << "option --flood needs a value" << none << none;
    QTest::newRow("negative count")
        << QStringList{"--flood", "-1"} << "--flood takes a number from 0 to 2147483647, not '-1'"
        << none << none;
    QTest::newRow("port too big")
        << QStringList{"--listen", "127.0.0.1:70000"}
        << "--listen takes HOST:PORT with a numeric address, not '127.0.0.1:70000'" << none << none;
    QTest::newRow("host name")
        << QStringList{"--listen", "module:9761"}
        << "--listen takes HOST:PORT with a numeric address, not 'module:9761'" << none << none;
    QTest::newRow("bad input")
        << QStringList{"--input", "4:1"}
        << "--input takes N:S[:P[:D]] (N 0..3, S and P 0 or 1, D 0..255), not '4:1'" << none
        << none;
    QTest::newRow("bad version") << QStringList{"--module-version", "1"}
                                 << "--module-version takes V.M (0..65535 and 0..255), not '1'"
                                 << none << none;
    QTest::newRow("bad silent") << QStringList{"--silent", "1G"}
                                << "--silent takes hex codes separated by commas, not '1G'" << none
                                << none;
    QTest::newRow("zero chatter") << QStringList{"--chatter", "0"}
                                  << "--chatter takes a number from 1 to 86400000, not '0'" << none
                                  << none;
    QTest::newRow("short listen") << QStringList{"-l", "127.0.0.1:9000"} << none << none
                                  << "127.0.0.1:9000";
    QTest::newRow("short listen joined")
        << QStringList{"-l127.0.0.2:9000"} << none << none << "127.0.0.2:9000";
    QTest::newRow("listen with equals")
        << QStringList{"--listen=[::1]:9000"} << none << none << "::1:9000";
    QTest::newRow("localhost") << QStringList{"--listen", "localhost:9761"} << none << none
                               << "127.0.0.1:9761";
    QTest::newRow("any address") << QStringList{"-l", ":9761"} << none << none << "0.0.0.0:9761";
    QTest::newRow("last listen counts")
        << QStringList{"-l", "127.0.0.1:1", "--listen", "[::1]:2"} << none << none << "::1:2";
    QTest::newRow("help") << QStringList{"--help"} << none << "help" << none;
    QTest::newRow("short help") << QStringList{"-h"} << none << "help" << none;
    QTest::newRow("version") << QStringList{"--version"} << none << "version" << none;
    QTest::newRow("short version") << QStringList{"-V"} << none << "version" << none;
    QTest::newRow("help wins over a mistake")
        << QStringList{"--fast", "-h"} << none << "help" << none;
    QTest::newRow("short listen, bad")
        << QStringList{"-l", "nowhere"}
        << "--listen takes HOST:PORT with a numeric address, not 'nowhere'" << none << none;
    QTest::newRow("short listen, no value")
        << QStringList{"-l"} << "option -l needs a value" << none << none;
    QTest::newRow("localhost, no port")
        << QStringList{"--listen", "localhost"}
        << "--listen takes HOST:PORT with a numeric address, not 'localhost'" << none << none;
    QTest::newRow("localhost, port too big")
        << QStringList{"--listen", "localhost:65536"}
        << "--listen takes HOST:PORT with a numeric address, not 'localhost:65536'" << none << none;
    QTest::newRow("any address, no port")
        << QStringList{"--listen", ":"}
        << "--listen takes HOST:PORT with a numeric address, not ':'" << none << none;
    QTest::newRow("any address, bad port")
        << QStringList{"-l", ":0x"} << "--listen takes HOST:PORT with a numeric address, not ':0x'"
        << none << none;
    QTest::newRow("capital H") << QStringList{"-H"} << "unknown option '-H' (see --help)" << none
                               << none;
    QTest::newRow("small v") << QStringList{"-v"} << "unknown option '-v' (see --help)" << none
                             << none;
    QTest::newRow("no -?") << QStringList{"-?"} << "unknown option '-?' (see --help)" << none
                           << none;
    QTest::newRow("no --help-all")
        << QStringList{"--help-all"} << "unknown option '--help-all' (see --help)" << none << none;
    QTest::newRow("not an option")
        << QStringList{"fast"} << "unknown option 'fast' (see --help)" << none << none;
    QTest::newRow("switch with a value")
        << QStringList{"--quiet=1"} << "option --quiet takes no value" << none << none;
    QTest::newRow("no modules") << QStringList{"--modules", "0"}
                                << "--modules takes a number from 1 to 10000, not '0'" << none
                                << none;
    QTest::newRow("modules not a number")
        << QStringList{"--modules", "abc"} << "--modules takes a number from 1 to 10000, not 'abc'"
        << none << none;
    QTest::newRow("modules past the last port")
        << QStringList{"--modules", "3", "-l", ":65534"}
        << "--modules 3 from port 65534 would go past port 65535" << none << none;
    QTest::newRow("modules up to the last port")
        << QStringList{"--modules", "2", "-l", ":65534"} << none << none << "0.0.0.0:65534";
    QTest::newRow("most modules on kernel ports")
        << QStringList{"--modules", "10000", "-l", "127.0.0.1:0"} << none << none << "127.0.0.1:0";
    QTest::newRow("one module too many")
        << QStringList{"--modules", "10001"}
        << "--modules takes a number from 1 to 10000, not '10001'" << none << none;
    QTest::newRow("most modules on two addresses")
        << QStringList{"--modules", "10000", "-l", "127.0.0.1:0,127.0.0.2:0"} << none << none
        << "127.0.0.1:0";
    QTest::newRow("list of addresses")
        << QStringList{"--modules", "2", "-l", "[::1]:9000,127.0.0.2:9000"} << none << none
        << "::1:9000";
    QTest::newRow("list with an empty address")
        << QStringList{"--modules", "2", "-l", "127.0.0.1:1,"}
        << "--listen takes HOST:PORT with a numeric address, not '' in '127.0.0.1:1,'" << none
        << none;
    QTest::newRow("list with a host name")
        << QStringList{"--modules", "2", "-l", "127.0.0.1:1,module:2"}
        << "--listen takes HOST:PORT with a numeric address, not 'module:2' in "
           "'127.0.0.1:1,module:2'"
        << none << none;
    QTest::newRow("list without a port")
        << QStringList{"--modules", "2", "-l", "127.0.0.1,127.0.0.2:9000"}
        << "--listen takes HOST:PORT with a numeric address, not '127.0.0.1' in "
           "'127.0.0.1,127.0.0.2:9000'"
        << none << none;
    QTest::newRow("more addresses than modules")
        << QStringList{"--modules", "2", "-l", "127.0.0.1:1,127.0.0.2:1,127.0.0.3:1"}
        << "--listen names 3 addresses for 2 modules; each needs one at least" << none << none;
    QTest::newRow("an address twice, ports overlapping")
        << QStringList{"--modules", "4", "-l", "127.0.0.1:9000,127.0.0.1:9001"}
        << "--listen names 127.0.0.1 twice, with ports that overlap" << none << none;
    QTest::newRow("an address twice, ports apart")
        << QStringList{"--modules", "4", "-l", "127.0.0.1:9000,127.0.0.1:9002"} << none << none
        << "127.0.0.1:9000";
    QTest::newRow("an address twice, kernel ports")
        << QStringList{"--modules", "2", "-l", "127.0.0.1:0,127.0.0.1:0"} << none << none
        << "127.0.0.1:0";
    QTest::newRow("list past the last port")
        << QStringList{"--modules", "3", "-l", "127.0.0.2:65535,127.0.0.1:1"}
        << "--listen: 2 modules from 127.0.0.2:65535 would go past port 65535" << none << none;
    QTest::newRow("every value is checked")
        << QStringList{"--flood", "x", "--flood", "1"}
        << "--flood takes a number from 0 to 2147483647, not 'x'" << none << none;
}

void SimulatorTest::options() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    QFETCH(QString, asks);
    QFETCH(QString, listen);
    const ParseResult r = parseOptions(QStringList{"brimal-sim"} + args);
    QCOMPARE(r.error, error);
    QCOMPARE(r.options.has_value(), error.isEmpty() && asks.isEmpty());
    QCOMPARE(r.help, asks == u"help");
    QCOMPARE(r.version, asks == u"version");
    if (!listen.isEmpty())
        QCOMPARE(QStringLiteral("%1:%2").arg(r.options->address.toString()).arg(r.options->port),
                 listen);
    if (args.size() > 10) {
        const Options& o = *r.options;
        QCOMPARE(o.address, QHostAddress("::1"));
        QCOMPARE(o.port, 9000);
        QCOMPARE(o.type, 4);
        QCOMPARE(o.serial, 16);
        QCOMPARE(o.inputs[0].state, 1);
        QCOMPARE(o.inputs[0].processing, 0);
        QVERIFY(o.silent.contains(0x01) && o.silent.contains(0x03));
        QVERIFY(o.split && o.coalesce && o.quiet);
        QCOMPARE(o.maxClients, 8);
    }
}

void SimulatorTest::executableRejectsBadArgumentsAndBusyPort() {
    QProcess p;
    for (const QStringList& bad :
         {QStringList{"--listen", "nowhere"}, QStringList{"-l", "nowhere"}, QStringList{"-x"},
          QStringList{"--flood"}, QStringList{"--modules", "0"}, QStringList{"--modules", "abc"},
          QStringList{"--modules", "10001"}, QStringList{"-l", "127.0.0.1:1,"},
          QStringList{"--modules", "2", "-l", "127.0.0.1:1,127.0.0.2:1,127.0.0.3:1"}}) {
        p.start(BRIMAL_SIM_EXE, bad);
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 2);
        const QByteArray said = p.readAllStandardError();
        QCOMPARE(said.count('\n'), 1);
        QVERIFY2(said.startsWith("brimal-sim: "), said.constData());
    }

    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
    p.start(BRIMAL_SIM_EXE, {"--listen", QStringLiteral("127.0.0.1:%1").arg(busy.serverPort())});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().startsWith("brimal-sim: cannot listen on 127.0.0.1:"));

    for (const char* asked : {"--help", "-h"}) {
        p.start(BRIMAL_SIM_EXE, {asked});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray help = p.readAllStandardOutput();
        for (const char* option :
             {"--listen",  "--modules",     "--type",        "--module-version",
              "--serial",  "--input",       "--reboot-ms",   "--script",
              "--chatter", "--close-after", "--reset-after", "--reply-delay",
              "--silent",  "--split",       "--coalesce",    "--flood",
              "--garbage", "--max-clients", "--quiet",       "--help",
              "--version", "-l, --listen",  "-h, --help",    "-V, --version"})
            QVERIFY2(help.contains(option), option);
    }
    for (const char* asked : {"--version", "-V"}) {
        p.start(BRIMAL_SIM_EXE, {asked});
        QVERIFY(p.waitForFinished(10000));
        QCOMPARE(p.exitCode(), 0);
        const QByteArray version = p.readAllStandardOutput();
        QVERIFY2(version.startsWith("brimal-sim ") && version.count('\n') == 1,
                 version.constData());
    }
}

void SimulatorTest::halfCloseGetsEveryReplyThenTheEnd_data() {
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<bool>("split");
    QTest::addColumn<int>("repeat"); // times the three commands are sent
    QTest::newRow("at once") << 0 << false << 1;
    QTest::newRow("reply delay") << 50 << false << 1;
    QTest::newRow("one byte at a time") << 0 << true << 1;
    // Far more than the kernel's buffers hold: back-pressure meets the end.
    QTest::newRow("burst of 3 MB") << 0 << false << 1000000;
}

void SimulatorTest::halfCloseGetsEveryReplyThenTheEnd() {
    QFETCH(int, delayMs);
    QFETCH(bool, split);
    QFETCH(int, repeat);
    Options o = quietOptions();
    o.replyDelayMs = delayMs;
    o.split = split;
    Simulator sim(o);
    START(sim);
    Client c(sim.port());
    QTRY_COMPARE(c.socket.state(), QAbstractSocket::ConnectedState);
    // The end follows the last reply at once unless the replies come late or
    // one byte at a time.
    if (delayMs == 0 && !split)
        SKIP_UNDER_WINE_FOR_AN_END_RIGHT_AFTER_DATA();
    c.send(bytes({0x01, 0x03, 0x04}).repeated(repeat));
    // The end of stream follows the last command as soon as it is written.
    QObject::connect(&c.socket, &QTcpSocket::bytesWritten, &c.socket, [&c] {
        if (c.socket.bytesToWrite() == 0)
            brimal::test::plain::shutdownSending(
                brimal::test::plain::Socket(c.socket.socketDescriptor()));
    });
    QTRY_VERIFY_WITH_TIMEOUT(c.closed, 60000);
    QCOMPARE(c.received.size(), 9 * repeat);
    QCOMPARE(c.received,
             bytes({0x01, 0x03, 0x03, 0x00, 0x01, 0x02, 0x04, 0x12, 0x34}).repeated(repeat));
    QCOMPARE(c.error, QAbstractSocket::RemoteHostClosedError);
    QTRY_COMPARE(sim.clientCount(), 0);
}

void SimulatorTest::backPressureHoldsAClientThatNeverReads_data() {
    QTest::addColumn<int>("delayMs");
    QTest::addColumn<qint64>("commandsAfterResume");
    QTest::newRow("replies at once") << 0 << qint64(100000);
    QTest::newRow("reply delay") << 100 << qint64(Simulator::kMaxPendingReplies);
}

void SimulatorTest::backPressureHoldsAClientThatNeverReads() {
    QFETCH(int, delayMs);
    QFETCH(qint64, commandsAfterResume);
    Options o = quietOptions();
    o.replyDelayMs = delayMs;
    Simulator sim(o);
    START(sim);
    Hog hog(sim.port());
    QTRY_COMPARE(hog.socket.state(), QAbstractSocket::ConnectedState);
    hog.socket.write(QByteArray(50 * 1024 * 1024, char(0x03))); // module type, five bytes back each
    Client other(sim.port());
    QTRY_COMPARE(sim.clientCount(), 2);

    QTRY_VERIFY_WITH_TIMEOUT(countersOf(sim, 0).readingPaused, 60000);
    QCOMPARE(countersOf(sim, 0).readPauses, 1);
    for (int i = 1; i <= 3; ++i) {
        other.send(bytes({0x01}));
        QTRY_COMPARE(other.received.size(), i);
    }
    Simulator::ClientCounters held = countersOf(sim, 0);
    QVERIFY(held.readingPaused);
    QVERIFY2(held.peakUnsent <= Simulator::kOutputBound,
             qPrintable(QString::number(held.peakUnsent)));
    QVERIFY(held.peakPendingReplies <= Simulator::kMaxPendingReplies);
    QCOMPARE(countersOf(sim, 1).readPauses, 0);

    hog.startReading();
    QTRY_VERIFY_WITH_TIMEOUT(countersOf(sim, 0).commands > held.commands + commandsAfterResume &&
                                 countersOf(sim, 0).readResumes >= 1,
                             30000);
    const Simulator::ClientCounters after = countersOf(sim, 0);
    QVERIFY(after.readResumes >= 1);
    QVERIFY(after.peakUnsent <= Simulator::kOutputBound);
    QVERIFY(after.peakPendingReplies <= Simulator::kMaxPendingReplies);
    other.send(bytes({0x04}));
    QTRY_COMPARE(other.received, bytes({0x01, 0x01, 0x01, 0x04, 0x12, 0x34}));
}

// A dense recording played again and again, a thousand times as fast as
// recorded: to a client that does not read, the reports wait within the
// output bound (the recording is held up, nothing piles up); another client
// gets its reports and the answers to its link checks all the while.
void SimulatorTest::replayWaitsForAClientThatDoesNotRead() {
    QTemporaryFile recording;
    QVERIFY(recording.open());
    recording.write(R"({"event":"connected","time":"2026-12-15T09:00:00.000Z"})"
                    "\n");
    constexpr int kReports = 2000; // one a millisecond
    for (int i = 0; i < kReports; ++i)
        recording.write(
            QStringLiteral(R"({"dir":"rec","hex":"31 %1 %2","time":"2026-12-15T09:00:%3Z"})"
                           "\n")
                .arg(i % 4, 2, 10, QChar(u'0'))
                .arg(i % 8 < 4 ? "FF" : "FE")
                .arg(QStringLiteral("%1.%2")
                         .arg(i / 1000, 2, 10, QChar(u'0'))
                         .arg(i % 1000, 3, 10, QChar(u'0')))
                .toLatin1());
    recording.close();
    Options o = quietOptions();
    o.replaySpeed = 1000;
    o.replayLoop = true;
    Simulator sim(o);
    QString error;
    QVERIFY2(sim.loadReplay(recording.fileName(), &error), qPrintable(error));
    START(sim);
    Hog deaf(sim.port());
    deaf.socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4096);
    QTRY_COMPARE(sim.clientCount(), 1);
    // Once the kernel holds all it takes, the rest waits in the simulator.
    QTRY_VERIFY_WITH_TIMEOUT(countersOf(sim, 0).unsent > 0, 60000);

    Client other(sim.port());
    QTRY_COMPARE(sim.clientCount(), 2);
    // The answer to each link check comes between whole reports (three bytes).
    const auto answers = [&other] {
        int found = 0;
        for (qsizetype i = 0; i < other.received.size(); i += other.received[i] == 0x31 ? 3 : 1)
            found += other.received[i] == 0x01;
        return found;
    };
    for (int i = 1; i <= 3; ++i) {
        other.send(bytes({0x01}));
        QTRY_COMPARE_WITH_TIMEOUT(answers(), i, 10000);
    }
    QTRY_VERIFY_WITH_TIMEOUT(other.received.size() > 30000, 30000); // ten rounds
    const Simulator::ClientCounters held = countersOf(sim, 0);
    QVERIFY2(held.peakUnsent <= Simulator::kOutputBound,
             qPrintable(QString::number(held.peakUnsent)));
    QCOMPARE(countersOf(sim, 1).readPauses, 0);
}

#ifdef Q_OS_WIN
void SimulatorTest::acceptPausesWhenDescriptorsRunOut() {
    QSKIP("no descriptor limit to set for a child on Windows");
}
#else
void SimulatorTest::acceptPausesWhenDescriptorsRunOut() {
    constexpr int kLimit = 48;
    constexpr int kClients = 70;
    SimProcess sim({"--listen", "127.0.0.1:0", "--max-clients", "0"}, kLimit);
    static const QRegularExpression listening(QStringLiteral("listening on 127.0.0.1:(\\d+)"));
    QTRY_VERIFY(listening.match(sim.out).hasMatch());
    const quint16 port = quint16(listening.match(sim.out).captured(1).toUInt());

    // One client comes and goes first, so that each path has run once before
    // descriptors run out (a sanitizer's first checks of a path need some).
    {
        Client first(port);
        first.send(bytes({0x01}));
        QTRY_COMPARE(first.received, bytes({0x01}));
        first.socket.disconnectFromHost();
        QTRY_VERIFY(sim.out.contains("disconnected"));
    }
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(bytes({0x01}));
    }
    const auto answered = [&] {
        return std::count_if(clients.begin(), clients.end(),
                             [](const auto& c) { return !c->received.isEmpty(); });
    };
    QTRY_VERIFY(answered() > 0);
    QTest::qWait(600);
    const auto served = answered();
    QVERIFY2(served < kClients, "the limit was not reached");

    const auto failedAccepts = [&]() -> qint64 {
        static const QRegularExpression failed(QStringLiteral("failed accepts: (\\d+)"));
        qint64 last = -1;
        for (auto it = failed.globalMatch(sim.out); it.hasNext();)
            last = it.next().captured(1).toLongLong();
        return last;
    };
    const qsizetype mark = sim.out.size();
    sim.process.write("status\n");
    QTRY_VERIFY(sim.out.indexOf("failed accepts", mark) >= 0);
    // One try per pause, not a spin: about 6 in 600 ms.
    QVERIFY2(failedAccepts() >= 1 && failedAccepts() <= 20,
             qPrintable(QString::number(failedAccepts())));

    // Each client leaves once answered; those waiting in the backlog are served
    // as descriptors come free.
    for (auto& c : clients) {
        if (!c->received.isEmpty())
            c->socket.disconnectFromHost();
        QObject::connect(&c->socket, &QTcpSocket::readyRead, &c->socket,
                         [s = &c->socket] { s->disconnectFromHost(); });
    }
    QTRY_COMPARE_WITH_TIMEOUT(answered(), kClients, 10000);
    for (const auto& c : clients)
        QCOMPARE(c->received, bytes({0x01}));
}
#endif

void SimulatorTest::rebootAndResetReportWhatNeverArrives_data() {
    QTest::addColumn<bool>("reboot");
    QTest::newRow("reboot drops a flooded client") << true;
    QTest::newRow("reset after a command") << false;
}

void SimulatorTest::rebootAndResetReportWhatNeverArrives() {
    QFETCH(bool, reboot);
    Options o = quietOptions();
    o.flood = 100000000;
    o.rebootMs = 200;
    o.resetAfter = reboot ? 0 : 1;
    Simulator sim(o);
    QByteArray tapped;
    QList<qint64> unsent;
    sim.setOutputTap([&](int n, const QByteArray& b) {
        if (n == 0)
            tapped += b;
    });
    sim.setResetTap([&](int n, qint64 u) {
        if (n == 0)
            unsent << u;
    });
    START(sim);
    Client flooded(sim.port());
    flooded.pause();
    // The kernel's buffers are full and the simulator holds the rest.
    QTRY_VERIFY_WITH_TIMEOUT(sim.clientCount() == 1 && countersOf(sim, 0).unsent > 0, 20000);
    if (reboot) {
        Client other(sim.port());
        other.send(bytes({0x02}));
        SKIP_UNDER_WINE_FOR_AN_END_RIGHT_AFTER_DATA();
        QTRY_VERIFY(other.closed);
    } else {
        flooded.send(bytes({0x01}));
    }
    QTRY_COMPARE(unsent.size(), 1);
    flooded.resume();
    SKIP_UNDER_WINE_FOR_AN_END_RIGHT_AFTER_DATA();
    QTRY_VERIFY(flooded.closed);
    QCOMPARE(unsent.size(), 1);
    // Whatever reached the client is what was handed over, less what the
    // reset took away; nothing came after.
    QVERIFY(unsent[0] > 0);
    QTest::qWait(50);
    QCOMPARE(flooded.received.size(), tapped.size() - unsent[0]);
    QVERIFY(tapped.startsWith(flooded.received));
    QCOMPARE(sim.clientCount(), 0);
}

void SimulatorTest::rebootRefusesAClientThatReconnectsAtOnce() {
    Options o = quietOptions();
    o.rebootMs = 300;
    Simulator sim(o);
    START(sim);
    QList<std::shared_ptr<Client>> again;
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<Client>(sim.port()));
        // Back the moment the connection ends, as an eager client is.
        QObject::connect(&clients.back()->socket, &QTcpSocket::disconnected,
                         &clients.back()->socket,
                         [&again, port = sim.port()] { again << std::make_shared<Client>(port); });
    }
    QTRY_COMPARE(sim.clientCount(), 3);
    clients[0]->send(bytes({0x02}));
    SKIP_UNDER_WINE_FOR_AN_END_RIGHT_AFTER_DATA();
    QTRY_COMPARE(again.size(), 3);
    for (const auto& c : again)
        QTRY_COMPARE(c->error, QAbstractSocket::ConnectionRefusedError);
    QTRY_VERIFY_WITH_TIMEOUT(sim.listening(), 5000);
}

void SimulatorTest::rebootThatCannotListenAgainEndsTheSimulator() {
    const quint16 port = freePort();
    SimProcess sim(
        {"--listen", QStringLiteral("127.0.0.1:%1").arg(port), "--reboot-ms", "200", "--quiet"});
    sim.process.write("status\n"); // answered once it listens
    QTRY_VERIFY(sim.out.contains("clients: 0"));
    Client c(port);
    c.send(bytes({0x02}));
    QTRY_VERIFY(c.closed);
    // The port is held through the reboot; only a listener that shares
    // addresses gets it, and Windows has none of those.
    QTcpServer squatter;
    const bool taken = squatter.listen(QHostAddress::LocalHost, port);
    if (!taken && brimal::test::plain::underWine())
        QSKIP("wine: the port held through the reboot can't be taken from the simulator");
    QVERIFY(taken);
    QTRY_COMPARE_WITH_TIMEOUT(sim.process.state(), QProcess::NotRunning, 10000);
    QCOMPARE(sim.process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(sim.process.exitCode(), 1);
    QVERIFY(sim.process.readAllStandardError().startsWith(
        "brimal-sim: cannot listen again on 127.0.0.1:"));
}

void SimulatorTest::numbersAreDecimalOrHex_data() {
    QTest::addColumn<QString>("serial");
    QTest::addColumn<int>("expected"); // -1: refused
    QTest::newRow("decimal") << "4660" << 4660;
    QTest::newRow("leading zero is decimal") << "010" << 10;
    QTest::newRow("not octal") << "08" << 8;
    QTest::newRow("hex") << "0x10" << 16;
    QTest::newRow("hex capital") << "0X1f" << 31;
    QTest::newRow("hex without digits") << "0x" << -1;
    QTest::newRow("hex with a sign") << "0x-5" << -1;
    QTest::newRow("exponent") << "1e3" << -1;
    QTest::newRow("binary") << "0b1" << -1;
}

void SimulatorTest::numbersAreDecimalOrHex() {
    QFETCH(QString, serial);
    QFETCH(int, expected);
    const ParseResult r =
        parseOptions({"brimal-sim", "--serial", serial, "--listen", "127.0.0.1:010"});
    QCOMPARE(r.options.has_value(), expected >= 0);
    if (r.options) {
        QCOMPARE(int(r.options->serial), expected);
        QCOMPARE(r.options->port, 10);
    }
}

void SimulatorTest::scriptLinesAreCheckedWhenLoading_data() {
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QString>("error"); // what the error holds; empty: accepted
    QTest::newRow("good") << QByteArray("# comment\n0 set 1 1\n86400000 status\n5 quit\n") << "";
    QTest::newRow("unknown command")
        << QByteArray("10 set 1 1\n10 jump\n") << ":2: not a command: 'jump'";
    QTest::newRow("bad input") << QByteArray("10 toggle 4\n") << ":1: not a command";
    QTest::newRow("no command") << QByteArray("\n\n10\n") << ":3: expected";
    QTest::newRow("negative wait") << QByteArray("-1 set 1 1\n") << ":1: expected";
    QTest::newRow("octal-looking wait is decimal") << QByteArray("010 set 1 1\n") << "";
    QTest::newRow("wait of 2^31") << QByteArray("2147483648 set 1 1\n")
                                  << ":1: a wait is at most 86400000 ms";
    QTest::newRow("wait cut to int")
        << QByteArray("1 status\n4294967396 set 1 1\n") << ":2: a wait is at most 86400000 ms";
    QTest::newRow("wait past 64 bits")
        << QByteArray("99999999999999999999 set 1 1\n") << ":1: expected";
}

void SimulatorTest::scriptLinesAreCheckedWhenLoading() {
    QFETCH(QByteArray, script);
    QFETCH(QString, error);
    QTemporaryFile file;
    QVERIFY(file.open());
    file.write(script);
    file.close();
    Simulator sim(quietOptions());
    QString said;
    QCOMPARE(sim.loadScript(file.fileName(), &said), error.isEmpty());
    QVERIFY2(said.contains(error), qPrintable(said));
    if (error.isEmpty())
        return;
    QVERIFY(said.startsWith(file.fileName() + u':'));
    // The executable stops before it listens, with the line number.
    QProcess p;
    p.start(BRIMAL_SIM_EXE, {"--listen", "127.0.0.1:0", "--script", file.fileName()});
    QTRY_COMPARE_WITH_TIMEOUT(p.state(), QProcess::NotRunning, 10000);
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains(error.toUtf8()));
}

void SimulatorTest::longScriptWaitsDoNotOverflow() {
    Options o = quietOptions();
    o.inputs[1].duration = 0;
    Simulator sim(o);
    QTemporaryFile file;
    QVERIFY(file.open());
    // 30 days in all, far past what a timer holds; then a step that must not run early.
    for (int i = 0; i < 30; ++i)
        file.write("86400000 status\n");
    file.write("1 set 1 1\n");
    file.close();
    QString error;
    QVERIFY2(sim.loadScript(file.fileName(), &error), qPrintable(error));
    QTest::qWait(150);
    QCOMPARE(sim.inputState(1), 0);
}

#ifdef Q_OS_WIN
void SimulatorTest::aFifoScriptRunsAsItIsWrittenAndEndsAtItsEnd() {
    QSKIP("Windows has no FIFO in its file system");
}
#else
void SimulatorTest::aFifoScriptRunsAsItIsWrittenAndEndsAtItsEnd() {
    QTemporaryDir dir;
    const QByteArray fifo = QFile::encodeName(dir.filePath("script"));
    QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
    Options o = quietOptions();
    o.inputs[1].duration = 0;
    Simulator sim(o);
    // A writer opens at once only while the script reads the FIFO.
    const auto openWriter = [&] { return ::open(fifo.constData(), O_WRONLY | O_NONBLOCK); };
    const auto letGo = [&] {
        const int fd = openWriter();
        if (fd >= 0)
            ::close(fd);
        return fd < 0 && errno == ENXIO;
    };
    const auto send = [](int fd, const QByteArray& text) {
        return ::write(fd, text.constData(), size_t(text.size())) == text.size();
    };
    QString error;

    // Taken without a writer; each line runs as it comes, before the end;
    // a last line without its line end runs at the end, which lets go.
    QVERIFY2(sim.loadScript(QString::fromLocal8Bit(fifo), &error), qPrintable(error));
    int writer = openWriter();
    QVERIFY(writer >= 0);
    QVERIFY(send(writer, "# first\n0 set 1 1\n"));
    QTRY_COMPARE(sim.inputState(1), 1);
    QVERIFY(send(writer, "0 set 1 0\n0 toggle 1"));
    QTRY_COMPARE(sim.inputState(1), 0);
    ::close(writer);
    QTRY_COMPARE(sim.inputState(1), 1);
    QTRY_VERIFY(letGo());

    // A bad line ends the script there: what came before it runs, what
    // comes after it does not.
    QVERIFY2(sim.loadScript(QString::fromLocal8Bit(fifo), &error), qPrintable(error));
    writer = openWriter();
    QVERIFY(writer >= 0);
    QVERIFY(send(writer, "0 set 1 0\n0 jump\n0 set 1 1\n"));
    ::close(writer);
    QTRY_VERIFY(letGo());
    QCOMPARE(sim.inputState(1), 0);

    // Steps that wait long hold the writer back instead of piling up.
    QVERIFY2(sim.loadScript(QString::fromLocal8Bit(fifo), &error), qPrintable(error));
    writer = openWriter();
    QVERIFY(writer >= 0);
    const QByteArray line = "86400000 status\n";
    int written = 0;
    for (int stalls = 0; stalls < 3 && written < 100000;) {
        if (send(writer, line)) {
            ++written;
            stalls = 0;
        } else {
            QCoreApplication::processEvents();
            ++stalls;
        }
    }
    ::close(writer);
    // What the FIFO holds (64 KB), a read's worth and the steps waiting.
    QVERIFY2(written < 10000, qPrintable(QString::number(written)));
}
#endif

void SimulatorTest::traceIsLimitedPerClient() {
    constexpr int kFrames = 100000;
    Options o = quietOptions();
    o.quiet = false;
    Simulator sim(o);
    QStringList traffic;
    sim.setTrafficSink([&](const QString& line) { traffic << line.section(u' ', 2); });
    START(sim);
    QElapsedTimer running;
    running.start();
    Client c(sim.port());
    c.send(QByteArray(kFrames, char(0x55))); // unknown code: one frame and a 0F each
    QTRY_COMPARE_WITH_TIMEOUT(c.received.size(), kFrames, 30000);
    c.socket.disconnectFromHost();
    QTRY_COMPARE(sim.clientCount(), 0);
    QTRY_VERIFY(traffic.last() == "disconnected");
    const double seconds = running.elapsed() / 1000.0;

    qint64 packets = 0, leftOut = 0;
    static const QRegularExpression count(QStringLiteral("^\\((\\d+) lines left out\\)$"));
    for (const QString& line : traffic) {
        if (line == "in 55" || line == "out 0F")
            ++packets;
        else if (const auto m = count.match(line); m.hasMatch())
            leftOut += m.captured(1).toLongLong();
    }
    // Every packet is either traced or counted, and the trace stays short.
    QCOMPARE(packets + leftOut, 2 * kFrames);
    QVERIFY(leftOut > 0);
    QVERIFY2(packets <= Simulator::kTraceLinesPerSecond * (seconds + 1),
             qPrintable(QStringLiteral("%1 lines in %2 s").arg(packets).arg(seconds)));
    QVERIFY(traffic.size() < packets + 2 * (seconds + 2) + 4);
}

void SimulatorTest::modulesAnswerAndReportEachOnItsOwn() {
    // Every option applies to each module: inputs 1 and 3 settle at once everywhere.
    SimProcess sim({"--modules", "3", "--listen", "127.0.0.1:0", "--quiet", "--input", "1:0:1:0",
                    "--input", "3:0:1:0"});
    QList<quint16> ports;
    QTRY_VERIFY((ports = modulePorts(sim.out, 3)).size() == 3);
    QCOMPARE(QSet<quint16>(ports.begin(), ports.end()).size(), 3);
    std::vector<std::unique_ptr<Client>> clients;
    for (quint16 port : ports) {
        clients.push_back(std::make_unique<Client>(port));
        clients.back()->send(bytes({0x32}));
    }
    for (const auto& c : clients)
        QTRY_COMPARE(c->received, bytes({0x32, 0xFF, 0xFF, 0xFF, 0xFF}));

    sim.out.clear();
    sim.process.write("set 2:1 1\nset 3 1\nset 4:1 1\nstatus\n");
    QTRY_VERIFY(sim.out.contains("[3] "));
    QVERIFY2(sim.out.startsWith("input 2:1: 1\ninput 1:3: 1\nnot understood: 'set 4:1 1'"),
             sim.out.constData());
    QVERIFY2(sim.out.contains("[1] 127.0.0.1:" + QByteArray::number(ports[0]) +
                              ": inputs 0001, clients 1,"),
             sim.out.constData());
    QVERIFY2(sim.out.contains("[2] 127.0.0.1:" + QByteArray::number(ports[1]) +
                              ": inputs 0100, clients 1,"),
             sim.out.constData());
    // Module 2's clients hear of its input 1, module 1's of its input 3 (a
    // plain N), module 3's of nothing; a round trip after the reports shows
    // that nothing else is on its way.
    const QByteArray expected[] = {bytes({0x31, 0x03, 0xFE}), bytes({0x31, 0x01, 0xFE}), {}};
    for (int k = 0; k < 3; ++k) {
        clients[k]->send(bytes({0x01}));
        QTRY_COMPARE(clients[k]->received,
                     bytes({0x32, 0xFF, 0xFF, 0xFF, 0xFF}) + expected[k] + bytes({0x01}));
    }

    sim.process.write("quit\n");
    QTRY_COMPARE_WITH_TIMEOUT(sim.process.state(), QProcess::NotRunning, 10000);
    QCOMPARE(sim.process.exitCode(), 0);
    for (const auto& c : clients)
        QTRY_VERIFY(c->closed);
}

#ifdef Q_OS_WIN
void SimulatorTest::modulesHoldClientsThatNeverReadWithinTheirBound() {
    QSKIP("the resident memory is read from Linux's /proc");
}
#else
void SimulatorTest::modulesHoldClientsThatNeverReadWithinTheirBound() {
    // What a client may cost the simulator, as the README states it.
    constexpr qint64 kBoundKb = 16;
    constexpr int kModules = 20;
    constexpr int kPerModule = 10;
    constexpr int kClients = kModules * kPerModule;
    constexpr qint64 kNoiseKb = 1024; // the allocator's and Qt's own growth
    SimProcess sim({"--modules", QString::number(kModules), "--listen", "127.0.0.1:0", "--quiet",
                    "--max-clients", "0"});
    QList<quint16> ports;
    QTRY_VERIFY((ports = modulePorts(sim.out, kModules)).size() == kModules);
    const qint64 pid = sim.process.processId();
    // The status of every module, parsed: clients and how many are held back.
    const auto status = [&](int* clients, int* heldBack) {
        static const QRegularExpression line(
            QStringLiteral("clients (\\d+), failed accepts \\d+, held back (\\d+)$"),
            QRegularExpression::MultilineOption);
        sim.out.clear();
        sim.process.write("status\n");
        if (!QTest::qWaitFor([&] { return sim.out.count('\n') >= kModules; }, 5000))
            return false;
        *clients = *heldBack = 0;
        for (auto it = line.globalMatch(QString::fromUtf8(sim.out)); it.hasNext();) {
            const auto m = it.next();
            *clients += m.captured(1).toInt();
            *heldBack += m.captured(2).toInt();
        }
        return true;
    };
    int clients = 0, heldBack = 0;
    QVERIFY(status(&clients, &heldBack));
    QCOMPARE(clients, 0);
    const qint64 before = rssKb(pid);

    std::vector<std::unique_ptr<SilentHog>> hogs;
    for (quint16 port : ports)
        for (int i = 0; i < kPerModule; ++i) {
            hogs.push_back(std::make_unique<SilentHog>(port));
            QVERIFY(hogs.back()->fd >= 0);
        }
        // Every one is held back once what it has not taken reaches the bound;
        // until then the kernel takes what they send. (A sanitised build on a
        // busy machine needs minutes for it.)
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool kSanitized = true;
#else
    constexpr bool kSanitized = false;
#endif
    constexpr int kHeldBackWithinMs = kSanitized ? 240000 : 60000;
    QVERIFY2(QTest::qWaitFor(
                 [&] {
                     for (const auto& h : hogs)
                         h->send();
                     return status(&clients, &heldBack) && heldBack == kClients;
                 },
                 kHeldBackWithinMs),
             qPrintable(QStringLiteral("%1 of %2 held back").arg(heldBack).arg(kClients)));
    QCOMPARE(clients, kClients);
    const qint64 held = rssKb(pid);
    // Under AddressSanitizer the RSS is its allocator's (quarantine, shadow),
    // not the simulator's: the bounds are checked in the plain build.
    QVERIFY2(kSanitized || held - before <= kClients * kBoundKb + kNoiseKb,
             qPrintable(QStringLiteral("%1 KB before, %2 KB with %3 clients held back: %4 KB each")
                            .arg(before)
                            .arg(held)
                            .arg(kClients)
                            .arg(double(held - before) / kClients)));

    // Other clients are still answered.
    Client other(ports.back());
    other.send(bytes({0x01}));
    QTRY_COMPARE(other.received, bytes({0x01}));

    // Gone, the clients leave nothing behind.
    for (auto& h : hogs)
        h->close();
    QTRY_VERIFY(status(&clients, &heldBack) && clients == 1);
    QTRY_VERIFY2_WITH_TIMEOUT(
        kSanitized || rssKb(pid) - before <= kNoiseKb,
        qPrintable(QStringLiteral("%1 KB before, %2 KB after").arg(before).arg(rssKb(pid))), 10000);
}
#endif

void SimulatorTest::modulesTakeConsecutivePortsAndABusyOneEndsTheStart() {
    // A free port with a free one after it.
    quint16 port = 0;
    for (int attempt = 0; attempt < 20 && port == 0; ++attempt) {
        const quint16 p = freePort();
        QTcpServer next;
        if (p != 0 && p < 65535 && next.listen(QHostAddress::LocalHost, p + 1))
            port = p;
    }
    QVERIFY(port != 0);
    const QString listen = QStringLiteral("127.0.0.1:%1").arg(port);
    {
        SimProcess sim({"--modules", "2", "--listen", listen, "--quiet"});
        QTRY_COMPARE(modulePorts(sim.out, 2), (QList<quint16>{port, quint16(port + 1)}));
        Client second(port + 1);
        second.send(bytes({0x04}));
        QTRY_COMPARE(second.received, bytes({0x04, 0x12, 0x34}));
    }

    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost, port + 1));
    QProcess p;
    p.start(BRIMAL_SIM_EXE, {"--modules", "3", "--listen", listen, "--quiet"});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    const QByteArray said = p.readAllStandardError();
    QCOMPARE(said.count('\n'), 1);
    QVERIFY2(said.startsWith(
                 "brimal-sim: cannot listen on 127.0.0.1:" + QByteArray::number(port + 1) + ": "),
             said.constData());
    QVERIFY(!p.readAllStandardOutput().contains("module "));
}

void SimulatorTest::modulesNameThemselvesInTrafficAndScripts_data() {
    QTest::addColumn<int>("modules");
    QTest::addColumn<QString>("script"); // sets input 0 of the last module, then quits
    QTest::addColumn<QStringList>("prefixes");
    QTest::newRow("one module, as ever") << 1 << "0 set 0 1\n0 quit\n" << QStringList{""};
    QTest::newRow("two modules") << 2 << "0 set 2:0 1\n0 quit\n" << QStringList{"[1] ", "[2] "};
}

void SimulatorTest::modulesNameThemselvesInTrafficAndScripts() {
    QFETCH(int, modules);
    QFETCH(QString, script);
    QFETCH(QStringList, prefixes);
    Options o = quietOptions();
    o.quiet = false;
    o.modules = modules;
    o.inputs[0].duration = 0;
    SimulatorGroup sims(o);
    QStringList traffic;
    sims.setTrafficSink([&](const QString& line) { traffic << line; });
    QString error;
    quint16 failedPort = 0;
    QVERIFY(sims.start(&error, &failedPort));
    QCOMPARE(traffic.size(), modules);
    for (int k = 1; k <= modules; ++k) {
        const QString& line = traffic[k - 1];
        QVERIFY2(line.startsWith(prefixes[k - 1]) && !line.startsWith("[" + prefixes[k - 1]),
                 qPrintable(line));
        QVERIFY(line.endsWith(
            QStringLiteral(" - listening on 127.0.0.1:%1").arg(sims.module(k).port())));
    }

    QTemporaryFile bad;
    QVERIFY(bad.open());
    bad.write(QStringLiteral("0 toggle %1:0\n").arg(modules + 1).toUtf8());
    bad.close();
    QVERIFY(!sims.loadScript(bad.fileName(), &error));
    QVERIFY2(error.contains(":1: not a command"), qPrintable(error));

    QTemporaryFile good;
    QVERIFY(good.open());
    good.write(script.toUtf8());
    good.close();
    QSignalSpy quit(&sims, &SimulatorGroup::quitRequested);
    QVERIFY2(sims.loadScript(good.fileName(), &error), qPrintable(error));
    QTRY_COMPARE(quit.count(), 1);
    for (int k = 1; k <= modules; ++k)
        QCOMPARE(sims.module(k).inputState(0), k == modules ? 1 : 0);
    // The script's own line is the group's, without a module's prefix.
    QVERIFY2(traffic.last().contains(
                 QStringLiteral(" script input %1: 1").arg(modules == 1 ? "0" : "2:0")) &&
                 !traffic.last().startsWith(u'['),
             qPrintable(traffic.last()));
}

void SimulatorTest::openFileLimitIsRaisedToTheHardLimit() {
#ifdef Q_OS_WIN
    QSKIP("Windows has no open-file limit to raise");
#else
    rlimit own{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    if (own.rlim_max == RLIM_INFINITY || own.rlim_max <= 64)
        QSKIP("no finite hard limit above 64 to raise to");
    QProcess p;
    QByteArray out;
    QObject::connect(&p, &QProcess::readyReadStandardOutput, &p,
                     [&] { out += p.readAllStandardOutput(); });
    const rlim_t hard = own.rlim_max;
    p.setChildProcessModifier([hard] {
        const rlimit low{64, hard};
        ::setrlimit(RLIMIT_NOFILE, &low);
    });
    p.start(BRIMAL_SIM_EXE, {"--listen", "127.0.0.1:0", "--quiet"});
    QTRY_VERIFY(!modulePorts(out, 1).isEmpty());
    QFile limits(QStringLiteral("/proc/%1/limits").arg(p.processId()));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(limits.readAll());
    const auto m =
        QRegularExpression(QStringLiteral("Max open files\\s+(\\d+)\\s+(\\d+)")).match(text);
    QVERIFY2(m.hasMatch(), qPrintable(text));
    QCOMPARE(m.captured(1).toULongLong(), quint64(hard));
    QCOMPARE(m.captured(2).toULongLong(), quint64(hard));
    p.kill();
    p.waitForFinished(5000);
#endif
}

void SimulatorTest::addressesShareTheModules_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QStringList>("where"); // module 1 first
    QTest::newRow("one address") << QStringList{"--modules", "3", "-l", "127.0.0.1:9000"}
                                 << QStringList{"127.0.0.1:9000", "127.0.0.1:9001",
                                                "127.0.0.1:9002"};
    QTest::newRow("the first takes one more")
        << QStringList{"--modules", "5", "-l", "127.0.1.1:9761,127.0.1.2:9761"}
        << QStringList{"127.0.1.1:9761", "127.0.1.1:9762", "127.0.1.1:9763", "127.0.1.2:9761",
                       "127.0.1.2:9762"};
    QTest::newRow("each from its own port")
        << QStringList{"--modules", "7", "-l", "127.0.0.1:100,[::1]:200,127.0.0.3:300"}
        << QStringList{"127.0.0.1:100", "127.0.0.1:101", "127.0.0.1:102", "::1:200",
                       "::1:201",       "127.0.0.3:300", "127.0.0.3:301"};
    QTest::newRow("one each") << QStringList{"--modules", "3", "-l", ":7,127.0.0.2:8,[::1]:9"}
                              << QStringList{"0.0.0.0:7", "127.0.0.2:8", "::1:9"};
    QTest::newRow("kernel ports") << QStringList{"--modules", "3", "-l", "127.0.0.1:0,127.0.0.2:0"}
                                  << QStringList{"127.0.0.1:0", "127.0.0.1:0", "127.0.0.2:0"};
    QTest::newRow("up to the last port on each")
        << QStringList{"--modules", "4", "-l", "127.0.0.1:65534,127.0.0.2:65534"}
        << QStringList{"127.0.0.1:65534", "127.0.0.1:65535", "127.0.0.2:65534", "127.0.0.2:65535"};
}

void SimulatorTest::addressesShareTheModules() {
    QFETCH(QStringList, args);
    QFETCH(QStringList, where);
    const ParseResult r = parseOptions(QStringList{"brimal-sim"} + args);
    QVERIFY2(r.options, qPrintable(r.error));
    QCOMPARE(r.options->modules, where.size());
    QStringList got;
    for (int k = 1; k <= r.options->modules; ++k) {
        const Endpoint e = moduleEndpoint(*r.options, k);
        got << QStringLiteral("%1:%2").arg(e.address.toString()).arg(e.port);
    }
    QCOMPARE(got, where);
}

void SimulatorTest::modulesListenOnSeveralAddresses() {
    // Input 0 settles at once; every module reports to its own clients only.
    SimProcess sim(
        {"--modules", "4", "-l", "127.0.0.1:0,127.0.0.2:0", "--quiet", "--input", "0:0:1:0"});
    QStringList where;
    QTRY_VERIFY((where = moduleAddresses(sim.out, 4)).size() == 4);
    for (int k = 0; k < 4; ++k)
        QVERIFY2(where[k].startsWith(k < 2 ? "127.0.0.1:" : "127.0.0.2:"), qPrintable(where[k]));
    std::vector<std::unique_ptr<Client>> clients;
    for (const QString& w : where) {
        clients.push_back(clientOf(w));
        clients.back()->send(bytes({0x04}));
    }
    for (const auto& c : clients)
        QTRY_COMPARE(c->received, bytes({0x04, 0x12, 0x34}));

    sim.out.clear();
    sim.process.write("set 3:0 1\nstatus\n");
    QTRY_VERIFY(sim.out.contains("[4] "));
    QVERIFY2(sim.out.contains("[3] " + where[2].toUtf8() + ": inputs 1000, clients 1,"),
             sim.out.constData());
    QVERIFY2(sim.out.contains("[4] " + where[3].toUtf8() + ": inputs 0000, clients 1,"),
             sim.out.constData());
    for (int k = 0; k < 4; ++k) {
        clients[k]->send(bytes({0x01}));
        QTRY_COMPARE(clients[k]->received, bytes({0x04, 0x12, 0x34}) +
                                               (k == 2 ? bytes({0x31, 0x00, 0xFE}) : QByteArray()) +
                                               bytes({0x01}));
    }

    // A busy port on a later address is named with that address.
    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress("127.0.0.2"), 0));
    const QString taken = QStringLiteral("127.0.0.2:%1").arg(busy.serverPort());
    QProcess p;
    p.start(BRIMAL_SIM_EXE, {"--modules", "2", "-l", "127.0.0.1:0," + taken, "--quiet"});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 1);
    const QByteArray said = p.readAllStandardError();
    QVERIFY2(said.startsWith("brimal-sim: cannot listen on " + taken.toUtf8() + ": "),
             said.constData());
}

void SimulatorTest::mostModulesStartAndTheLastAnswers() {
    constexpr int kMost = kMaxModules;
#ifndef Q_OS_WIN
    rlimit own{};
    QVERIFY(::getrlimit(RLIMIT_NOFILE, &own) == 0);
    if (own.rlim_max != RLIM_INFINITY && own.rlim_max < rlim_t(kMost) + 64)
        QSKIP("the hard limit on descriptors leaves no room for the most modules");
#endif
    SimProcess sim(
        {"--modules", QString::number(kMost), "-l", "127.0.0.1:0,127.0.0.2:0", "--quiet"});
    QStringList where;
    QTRY_VERIFY_WITH_TIMEOUT((where = moduleAddresses(sim.out, kMost)).size() == kMost, 60000);
    QVERIFY(where[kMost / 2 - 1].startsWith("127.0.0.1:"));
    QVERIFY(where[kMost / 2].startsWith("127.0.0.2:"));
    for (const int k : {1, kMost / 2, kMost}) {
        const auto client = clientOf(where[k - 1]);
        client->send(bytes({0x04}));
        QTRY_COMPARE(client->received, bytes({0x04, 0x12, 0x34}));
    }
}

QTEST_GUILESS_MAIN(SimulatorTest)
#include "simulator_test.moc"
