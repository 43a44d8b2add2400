// The simulator as a peer sees it: through loopback clients.
#include "sim/options.h"
#include "sim/simulator.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTcpSocket>
#include <QTest>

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

    explicit Client(quint16 port) {
        QObject::connect(&socket, &QTcpSocket::readyRead, &socket, [this] {
            const QByteArray chunk = socket.readAll();
            reads << chunk;
            received += chunk;
        });
        QObject::connect(&socket, &QTcpSocket::disconnected, &socket, [this] { closed = true; });
        QObject::connect(&socket, &QTcpSocket::errorOccurred, &socket,
                         [this](QAbstractSocket::SocketError e) { error = e; });
        socket.connectToHost(QHostAddress::LocalHost, port);
    }
    void send(const QByteArray& b) { socket.write(b); }
};

Options quietOptions() {
    Options o;
    o.port = 0;
    o.quiet = true;
    return o;
}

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
};

void SimulatorTest::replies_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("link check") << QStringList{} << bytes({0x01}) << bytes({0x01});
    // 03, type, version high, version low, minor
    QTest::newRow("module type") << QStringList{} << bytes({0x03}) << bytes({0x03, 0x03, 0x00, 0x01, 0x02});
    QTest::newRow("module type set") << QStringList{"--type", "1", "--module-version", "258.7"} << bytes({0x03})
                                     << bytes({0x03, 0x01, 0x01, 0x02, 0x07});
    // 04, serial high, serial low
    QTest::newRow("serial") << QStringList{} << bytes({0x04}) << bytes({0x04, 0x12, 0x34});
    QTest::newRow("set then get options") << QStringList{} << bytes({0x30, 0x02, 0x00, 0x07, 0x31, 0x02})
                                          << bytes({0x30, 0x31, 0x02, 0xFF, 0x00, 0x07});
    QTest::newRow("set options of input 4") << QStringList{} << bytes({0x30, 0x04, 0x01, 0x05}) << bytes({0x0F});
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
    ParseResult parsed = parseOptions(QStringList{"brimal-sim", "--listen", "127.0.0.1:0", "--quiet"} + args);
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
    QCOMPARE(traffic.mid(1), (QStringList{"connected", "in 30 01 00 05", "out 30", "in 01", "out 01",
                                          "in 04", "out 04 12 34"}));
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
    o.inputs[0].duration = 2;  // 40 ms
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
    QTRY_VERIFY(c.closed);
    QCOMPARE(c.received, bytes({0x30}));
    QVERIFY(!sim.listening());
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
    QTest::addColumn<QString>("error"); // empty: accepted
    QTest::newRow("none") << QStringList{} << "";
    QTest::newRow("everything") << QStringList{"--listen", "[::1]:9000", "--type=4", "--serial", "0x10",
                                               "--input", "0:1:0:0", "--reboot-ms", "100", "--chatter", "50",
                                               "--close-after", "3", "--reset-after", "4", "--reply-delay", "5",
                                               "--silent", "01,0x03", "--split", "--coalesce", "--flood", "6",
                                               "--garbage", "7", "--max-clients", "8", "--quiet"}
                                << "";
    QTest::newRow("unknown") << QStringList{"--fast"} << "unknown option '--fast' (see --help)";
    QTest::newRow("missing value") << QStringList{"--flood"} << "option --flood needs a value";
    QTest::newRow("negative count") << QStringList{"--flood", "-1"}
                                    << "--flood takes a number from 0 to 2147483647, not '-1'";
    QTest::newRow("port too big") << QStringList{"--listen", "127.0.0.1:70000"}
                                  << "--listen takes HOST:PORT with a numeric address, not '127.0.0.1:70000'";
    QTest::newRow("host name") << QStringList{"--listen", "module:9761"}
                               << "--listen takes HOST:PORT with a numeric address, not 'module:9761'";
    QTest::newRow("bad input") << QStringList{"--input", "4:1"}
                               << "--input takes N:S[:P[:D]] (N 0..3, S and P 0 or 1, D 0..255), not '4:1'";
    QTest::newRow("bad version") << QStringList{"--module-version", "1"}
                                 << "--module-version takes V.M (0..65535 and 0..255), not '1'";
    QTest::newRow("bad silent") << QStringList{"--silent", "1G"}
                                << "--silent takes hex codes separated by commas, not '1G'";
    QTest::newRow("zero chatter") << QStringList{"--chatter", "0"}
                                  << "--chatter takes a number from 1 to 86400000, not '0'";
}

void SimulatorTest::options() {
    QFETCH(QStringList, args);
    QFETCH(QString, error);
    const ParseResult r = parseOptions(QStringList{"brimal-sim"} + args);
    QCOMPARE(r.error, error);
    QCOMPARE(r.options.has_value(), error.isEmpty());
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
    p.start(BRIMAL_SIM_EXE, {"--listen", "nowhere"});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 2);
    QCOMPARE(p.readAllStandardError().count('\n'), 1);

    QTcpServer busy;
    QVERIFY(busy.listen(QHostAddress::LocalHost, 0));
    p.start(BRIMAL_SIM_EXE, {"--listen", QStringLiteral("127.0.0.1:%1").arg(busy.serverPort())});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 1);
    QVERIFY(p.readAllStandardError().startsWith("brimal-sim: cannot listen on 127.0.0.1:"));

    p.start(BRIMAL_SIM_EXE, {"--help"});
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray help = p.readAllStandardOutput();
    for (const char* option : {"--listen", "--type", "--module-version", "--serial", "--input", "--reboot-ms",
                               "--script", "--chatter", "--close-after", "--reset-after", "--reply-delay",
                               "--silent", "--split", "--coalesce", "--flood", "--garbage", "--max-clients",
                               "--quiet", "--help", "--version"})
        QVERIFY2(help.contains(option), option);
}

QTEST_GUILESS_MAIN(SimulatorTest)
#include "simulator_test.moc"
