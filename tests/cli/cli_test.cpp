// brimal-cli as a shell runs it, against the module simulator and the loopback
// peer in this process: what it prints and the status it ends with.
#include "sim/simulator.h"
#include "support/loopback_peer.h"
#include "support/plain_socket.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>
#include <QUdpSocket>

#include <QDir>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <csignal>
#include <sys/stat.h>
#endif

using namespace brimal;
using brimal::test::LoopbackPeer;

namespace {

struct Run {
    int exit = -1;
    QString out, err;
};

// Starts brimal-cli; the event loop keeps running meanwhile, so that the peers
// in this process answer.
QProcess* launch(const QStringList& arguments, QObject* owner) {
    auto* p = new QProcess(owner);
#ifdef Q_OS_WIN
    // On this console, in a process group of its own: the one way to send it
    // a Ctrl+Break alone.
    p->setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* a) {
        a->flags = (a->flags & ~DWORD(CREATE_NO_WINDOW)) | CREATE_NEW_PROCESS_GROUP;
    });
#endif
    p->start(QStringLiteral(BRIMAL_CLI_EXE), arguments);
    return p;
}

Run finish(QProcess* p, int withinMs = 15000) {
    QElapsedTimer t;
    t.start();
    while (p->state() != QProcess::NotRunning && t.elapsed() < withinMs)
        QTest::qWait(5);
    if (p->state() != QProcess::NotRunning) {
        p->kill();
        QTest::qWait(100);
        return {-2, QString::fromUtf8(p->readAllStandardOutput()), QStringLiteral("did not end")};
    }
    // A program that never started has no status of its own (Qt says 0).
    if (p->error() == QProcess::FailedToStart)
        return {-3, {}, QStringLiteral("did not start: ") + p->errorString()};
    Run r{p->exitStatus() == QProcess::NormalExit ? p->exitCode() : -1,
          QString::fromUtf8(p->readAllStandardOutput()),
          QString::fromUtf8(p->readAllStandardError())};
    p->deleteLater();
    return r;
}

// GenerateConsoleCtrlEvent fails there with ERROR_INVALID_ACCESS, console or not.
constexpr const char* kNoCtrlBreakUnderWine = "wine sends no Ctrl+Break to a process group";

// The user's interrupt: SIGINT, or Ctrl+Break on Windows' console.
void interrupt(QProcess* p) {
#ifdef Q_OS_WIN
    if (!::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, DWORD(p->processId())))
        qWarning("GenerateConsoleCtrlEvent: error %lu", ::GetLastError());
#else
    ::kill(static_cast<pid_t>(p->processId()), SIGINT);
#endif
}

// The request to end: SIGTERM; Windows' console has only its Ctrl+Break.
void askToEnd(QProcess* p) {
#ifdef Q_OS_WIN
    interrupt(p);
#else
    p->terminate();
#endif
}

Run run(const QStringList& arguments) {
    QObject owner;
    return finish(launch(arguments, &owner));
}

// Runs `line` in bash, with CLI standing for brimal-cli.
Run shell(QString line) {
    QObject owner;
    auto* p = new QProcess(&owner);
    p->start("bash", {"-c", line.replace(QStringLiteral("CLI"), QStringLiteral(BRIMAL_CLI_EXE))});
    return finish(p);
}

sim::Options quietModule() {
    sim::Options o;
    o.port = 0;
    o.quiet = true;
    o.rebootMs = 300;
    for (auto& in : o.inputs)
        in.duration = 0;
    return o;
}

QString target(quint16 port) {
    return QStringLiteral("127.0.0.1:%1").arg(port);
}

// A log entry as the window shows it, LF-ended.
QString entry(const QString& hex, const QString& text) {
    return QStringLiteral(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d\.\d{3}\n)") +
           QStringLiteral("REC: ") + QRegularExpression::escape(hex) + QStringLiteral(" \\n") +
           QRegularExpression::escape(text) + QStringLiteral("\\n");
}

QString sent(const QString& hex) {
    return QStringLiteral(R"(SEND \[\d\d:\d\d:\d\d\.\d{3}\]: )") + QRegularExpression::escape(hex) +
           QStringLiteral("\\n");
}

} // namespace

class CliTest : public QObject {
    Q_OBJECT
private slots:
    void commandsAgainstTheSimulator_data();
    void commandsAgainstTheSimulator();
    void languageOnRequest_data();
    void languageOnRequest();
    void jsonLinesParseBack();
    void failuresHaveTheirStatus_data();
    void failuresHaveTheirStatus();
    void usageErrors_data();
    void usageErrors();
    void reportsDuringAWaitAndRepliesSplitOrJoined_data();
    void reportsDuringAWaitAndRepliesSplitOrJoined();
    void watchCountsPackets();
    void watchReconnectsAcrossAReboot();
    void watchEndsQuietlyWhenItsReaderGoes();
    void interruptedPrintsWhatArrived();
    void silentNameServerHoldsNothingUp();
    void outputThatCannotBeWritten();
};

void CliTest::commandsAgainstTheSimulator_data() {
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<QString>("output"); // a pattern for all of standard output
    const auto row = [](const char* name, QStringList command, const QString& out) {
        QTest::newRow(name) << command << out;
    };
    row("ping", {"ping"}, sent("01") + entry("01", "Получен ответ на проверку связи"));
    row("type", {"type"}, sent("03") + entry("03 03 00 01 02", "Тип модуля (ver.1.2): Brimal-1"));
    row("serial", {"serial"}, sent("04") + entry("04 12 34", "Серийный номер изделия: 4660"));
    row("inputs", {"inputs"},
        sent("32") + entry("32 FF FE FF FF", "Состояние входов 0(0) 1(1) 2(0) 3(0)"));
    // get-input adds what it asked for, in words; a plain send of 0x31 does not.
    row("get-input", {"get-input", "1"},
        sent("31 01") + entry("31 01 FE 01 00", "Изменилось состояние входа 1: 1") +
            QRegularExpression::escape("input 1: processing on, bounce time 0 × 20 ms = 0 ms\n"));
    row("get-input, processing off", {"get-input", "2"},
        sent("31 02") + entry("31 02 FF 00 32", "Изменилось состояние входа 2: 0") +
            QRegularExpression::escape(
                "input 2: processing off, bounce time 50 × 20 ms = 1000 ms\n"));
    row("set-input", {"set-input", "2", "off", "7"},
        sent("30 02 00 07") + entry("30", "Настройки входа установлены"));
    row("send spaced", {"send", "30", "02", "01", "05"},
        sent("30 02 01 05") + entry("30", "Настройки входа установлены"));
    row("send joined", {"send", "300201", "05"},
        sent("30 02 01 05") + entry("30", "Настройки входа установлены"));
    row("send get-input", {"send", "3103"},
        sent("31 03") + entry("31 03 FF 01 00", "Изменилось состояние входа 3: 0"));
    row("reboot", {"reboot"}, sent("02"));
}

void CliTest::commandsAgainstTheSimulator() {
    QFETCH(QStringList, command);
    QFETCH(QString, output);
    sim::Options o = quietModule();
    o.inputs[1].state = 1;
    o.inputs[2].processing = 0;
    o.inputs[2].duration = 50;
    sim::Simulator module(o);
    QVERIFY(module.start());
    const Run r = run(QStringList{target(module.port())} + command);
    QCOMPARE(r.exit, 0);
    QVERIFY2(QRegularExpression("^" + output + "$").match(r.out).hasMatch(), qPrintable(r.out));
    QCOMPARE(r.err, QString());
}

void CliTest::languageOnRequest_data() {
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("environment"); // BRIMAL_LANG, unset when empty
    QTest::addColumn<QString>("output");      // a pattern for all of standard output
    const QString russian =
        sent("31 01") + entry("31 01 FE 01 00", "Изменилось состояние входа 1: 1") +
        QRegularExpression::escape("input 1: processing on, bounce time 0 × 20 ms = 0 ms\n");
    const QString english =
        sent("31 01") + entry("31 01 FE 01 00", "Input 1 changed state: 1") +
        QRegularExpression::escape("input 1: processing on, bounce time 0 × 20 ms = 0 ms\n");
    QTest::newRow("seed's texts") << QStringList{} << QString() << russian;
    QTest::newRow("--lang en") << QStringList{"--lang", "en"} << QString() << english;
    QTest::newRow("--lang=en") << QStringList{"--lang=en"} << QString() << english;
    QTest::newRow("BRIMAL_LANG=en") << QStringList{} << "en" << english;
    QTest::newRow("--lang ru over BRIMAL_LANG=en")
        << QStringList{"--lang", "ru"} << "en" << russian;
}

void CliTest::languageOnRequest() {
    QFETCH(QStringList, options);
    QFETCH(QString, environment);
    QFETCH(QString, output);
    sim::Options o = quietModule();
    o.inputs[1].state = 1;
    o.type = 1; // the one type whose name is translated
    sim::Simulator module(o);
    QVERIFY(module.start());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("BRIMAL_LANG"));
    if (!environment.isEmpty())
        env.insert(QStringLiteral("BRIMAL_LANG"), environment);
    QObject owner;
    const auto start = [&](const QStringList& command) {
        auto* p = new QProcess(&owner);
        p->setProcessEnvironment(env);
        p->start(QStringLiteral(BRIMAL_CLI_EXE),
                 options + QStringList{target(module.port())} + command);
        return finish(p);
    };
    const Run text = start({"get-input", "1"});
    QCOMPARE(text.exit, 0);
    QVERIFY2(QRegularExpression("^" + output + "$").match(text.out).hasMatch(),
             qPrintable(text.out));

    // JSON: "text" follows the language; the keys and "fields" never do.
    const Run json = start({"-j", "type"});
    QCOMPARE(json.exit, 0);
    const QList<QByteArray> lines = json.out.toUtf8().trimmed().split('\n');
    QCOMPARE(lines.size(), 2);
    const QJsonObject reply = QJsonDocument::fromJson(lines[1]).object();
    const bool english = output.contains(QStringLiteral("Input")); // not in the seed's
    QCOMPARE(reply.value("text").toString(),
             english ? QStringLiteral("Module type (ver.1.2): Hamet reader")
                     : QStringLiteral("Тип модуля (ver.1.2): Считыватель Hamet"));
    QCOMPARE(reply.value("fields").toObject(),
             (QJsonObject{{"type", 1}, {"name", "Считыватель Hamet"}, {"version", "1.2"}}));
    QCOMPARE(reply.keys(),
             (QStringList{"code", "dir", "fields", "hex", "host", "port", "text", "time"}));
}

void CliTest::jsonLinesParseBack() {
    sim::Simulator module(quietModule());
    QVERIFY(module.start());
    const Run r = run({"--json", "-p", QString::number(module.port()), "127.0.0.1", "type"});
    QCOMPARE(r.exit, 0);
    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 2);
    QList<QJsonObject> objects;
    for (const QString& line : lines) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &error);
        QVERIFY2(error.error == QJsonParseError::NoError && doc.isObject(), qPrintable(line));
        objects << doc.object();
    }
    QCOMPARE(objects[0]["dir"].toString(), "send");
    QCOMPARE(objects[0]["hex"].toString(), "03");
    QCOMPARE(objects[0]["code"].toInt(), 3);
    QCOMPARE(objects[0]["port"].toInt(), module.port());
    const QJsonObject& rec = objects[1];
    QCOMPARE(rec["dir"].toString(), "rec");
    QCOMPARE(rec["host"].toString(), "127.0.0.1");
    QCOMPARE(rec["hex"].toString(), "03 03 00 01 02");
    QCOMPARE(rec["text"].toString(), QString::fromUtf8("Тип модуля (ver.1.2): Brimal-1"));
    QCOMPARE(rec["fields"].toObject()["name"].toString(), "Brimal-1");
    QCOMPARE(rec["fields"].toObject()["version"].toString(), "1.2");
    QCOMPARE(rec["fields"].toObject()["type"].toInt(), 3);
    QVERIFY(QRegularExpression(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)")
                .match(rec["time"].toString())
                .hasMatch());

    // get-input's line in words is for text output only: its JSON is two objects as before.
    const Run input =
        run({"--json", "-p", QString::number(module.port()), "127.0.0.1", "get-input", "1"});
    QCOMPARE(input.exit, 0);
    QCOMPARE(input.out.count(u'\n'), 2);
    QVERIFY2(!input.out.contains(QStringLiteral("bounce time")), qPrintable(input.out));
}

void CliTest::failuresHaveTheirStatus_data() {
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QStringList>("command");
    QTest::addColumn<int>("exit");
    QTest::addColumn<QString>("message"); // a pattern for standard error
    QTest::newRow("no reply")
        << "silent" << QStringList{"-t", "300", "type"} << 1
        << R"(^brimal-cli: no reply to 03 from 127\.0\.0\.1:\d+ within 300 ms\n$)";
    QTest::newRow("refused")
        << "refused" << QStringList{"ping"} << 3
        << R"(^brimal-cli: cannot connect to 127\.0\.0\.1:\d+: connection refused\n$)";
    QTest::newRow("closed before answering")
        << "close" << QStringList{"ping"} << 4
        << R"(^brimal-cli: 127\.0\.0\.1:\d+ closed the connection before answering\n$)";
    QTest::newRow("reset before answering")
        << "reset" << QStringList{"ping"} << 4
        << R"(^brimal-cli: 127\.0\.0\.1:\d+ closed the connection before answering\n$)";
    QTest::newRow("unknown command")
        << "none" << QStringList{"send", "77"} << 5
        << R"(^brimal-cli: 127\.0\.0\.1:\d+ answered 'unknown command' to 77\n$)";
    QTest::newRow("input past 3") << "none" << QStringList{"send", "31", "09"} << 5
                                  << "unknown command";
}

void CliTest::failuresHaveTheirStatus() {
    QFETCH(QString, fault);
    QFETCH(QStringList, command);
    QFETCH(int, exit);
    QFETCH(QString, message);
    sim::Options o = quietModule();
    if (fault != "none" && fault != "refused")
        o.silent.insert(0x01), o.silent.insert(0x03);
    if (fault == "close")
        o.closeAfter = 1;
    if (fault == "reset")
        o.resetAfter = 1;
    sim::Simulator module(o);
    QVERIFY(module.start());
    const quint16 port = fault == "refused" ? test::refusingPort() : module.port();
    const Run r = run(QStringList{target(port)} + command);
    QCOMPARE(r.exit, exit);
    QVERIFY2(QRegularExpression(message).match(r.err).hasMatch(), qPrintable(r.err));
}

void CliTest::usageErrors_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("nothing") << QStringList{};
    QTest::newRow("no command") << QStringList{"127.0.0.1"};
    QTest::newRow("unknown command") << QStringList{"127.0.0.1", "pong"};
    QTest::newRow("unknown option") << QStringList{"--loud", "127.0.0.1", "ping"};
    QTest::newRow("input past 3") << QStringList{"127.0.0.1", "get-input", "4"};
    QTest::newRow("duration past 255") << QStringList{"127.0.0.1", "set-input", "1", "on", "256"};
    QTest::newRow("processing word") << QStringList{"127.0.0.1", "set-input", "1", "yes", "5"};
    QTest::newRow("odd hex") << QStringList{"127.0.0.1", "send", "301"};
    QTest::newRow("port twice") << QStringList{"-p", "1", "127.0.0.1:2", "ping"};
    QTest::newRow("port zero") << QStringList{"127.0.0.1:0", "ping"};
    QTest::newRow("no host") << QStringList{":9761", "ping"};
    QTest::newRow("bracket not closed") << QStringList{"[::1:9761", "ping"};
    QTest::newRow("count without watch") << QStringList{"-n", "2", "127.0.0.1", "ping"};
    QTest::newRow("extra argument") << QStringList{"127.0.0.1", "ping", "now"};
    QTest::newRow("language without texts") << QStringList{"--lang", "de", "127.0.0.1", "ping"};
}

void CliTest::usageErrors() {
    QFETCH(QStringList, arguments);
    const Run r = run(arguments);
    QCOMPARE(r.exit, 2);
    QVERIFY2(QRegularExpression(R"(^brimal-cli: [^\n]+\nTry 'brimal-cli --help'\.\n$)")
                 .match(r.err)
                 .hasMatch(),
             qPrintable(r.err));
    QCOMPARE(r.out, QString());
    // --help and --version need no module; the interrupt is named as the
    // platform has it.
    const Run help = run({"--help"});
    QCOMPARE(help.exit, 0);
#ifdef Q_OS_WIN
    QVERIFY2(help.out.contains("\n  130  interrupted (Ctrl+C or Ctrl+Break)\n"),
             qPrintable(help.out));
#else
    QVERIFY2(help.out.contains("\n  130  interrupted (SIGINT or SIGTERM)\n"), qPrintable(help.out));
#endif
    QVERIFY(run({"-V"}).out.startsWith("brimal-cli "));
}

void CliTest::reportsDuringAWaitAndRepliesSplitOrJoined_data() {
    QTest::addColumn<QList<QByteArray>>("writes"); // what the peer sends, write by write
    const QByteArray report("\x31\x00\xFE", 3), reply("\x03\x03\x00\x01\x02", 5);
    QTest::newRow("report, then the reply") << QList<QByteArray>{report, reply};
    QTest::newRow("report and reply joined") << QList<QByteArray>{report + reply};
    QTest::newRow("reply split") << QList<QByteArray>{report + reply.left(2), reply.mid(2)};
}

void CliTest::reportsDuringAWaitAndRepliesSplitOrJoined() {
    QFETCH(QList<QByteArray>, writes);
    LoopbackPeer peer;
    peer.setResponder([&](const QByteArray&) {
        for (int i = 0; i < writes.size(); ++i)
            QTimer::singleShot(50 * i, &peer, [&peer, w = writes[i]] { peer.write(w); });
        return QByteArray();
    });
    const Run r = run({target(peer.port()), "type"});
    QCOMPARE(r.exit, 0);
    const QString expected = sent("03") + entry("31 00 FE", "Изменилось состояние входа 0: 1") +
                             entry("03 03 00 01 02", "Тип модуля (ver.1.2): Brimal-1");
    QVERIFY2(QRegularExpression("^" + expected + "$").match(r.out).hasMatch(), qPrintable(r.out));
}

void CliTest::watchCountsPackets() {
    LoopbackPeer peer;
    QObject owner;
    QProcess* p = launch({target(peer.port()), "watch", "--count", "2", "--json"}, &owner);
    QTRY_COMPARE(peer.openConnections(), 1);
    peer.write(QByteArray("\x31\x01\xFE\x31\x01\xFF\x31\x02\xFE", 9)); // three reports
    const Run r = finish(p);
    QCOMPARE(r.exit, 0);
    const QStringList lines = r.out.split(u'\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 3); // connected, then two packets
    QVERIFY(lines[0].contains("\"event\":\"connected\""));
    QVERIFY(lines[2].contains("\"hex\":\"31 01 FF\""));
}

void CliTest::watchReconnectsAcrossAReboot() {
    sim::Simulator module(quietModule());
    QVERIFY(module.start());
    QObject owner;
    QProcess* p = launch({target(module.port()), "watch", "-r", "-j"}, &owner);
    QTRY_COMPARE(module.clientCount(), 1);
    module.runCommand("set 2 1");
    QTRY_VERIFY(p->peek(4096).contains("31 02 FE"));
    QCOMPARE(run({target(module.port()), "reboot"}).exit, 0);
    QTRY_COMPARE_WITH_TIMEOUT(module.clientCount(), 1, 10000); // back after the reboot
    module.runCommand("set 2 0");
    QTRY_VERIFY(p->peek(65536).contains("31 02 FF"));
    if (test::plain::underWine())
        QSKIP(kNoCtrlBreakUnderWine);
    askToEnd(p);
    const Run r = finish(p);
    QCOMPARE(r.exit, 130);
    QStringList events;
    QString how;
    for (const QString& line : r.out.split(u'\n', Qt::SkipEmptyParts)) {
        const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
        events << o["event"].toString();
        if (o["event"] == "lost")
            how = o["how"].toString();
    }
    events.removeAll(QString());
    QCOMPARE(events.first(), "connected");
    QCOMPARE(events.at(1), "lost");
    QCOMPARE(how, "reset"); // the module resets its clients when it reboots
    QVERIFY(events.contains("reconnecting"));
    QCOMPARE(events.last(), "connected");
}

void CliTest::watchEndsQuietlyWhenItsReaderGoes() {
#ifdef Q_OS_WIN
    QSKIP("needs a shell's pipeline and head(1)");
#endif
    sim::Options o = quietModule();
    o.chatterMs = 5;
    sim::Simulator module(o);
    QVERIFY(module.start());
    // The reader takes one line and goes; the watcher must end quietly, with 0.
    const Run piped = shell(
        QStringLiteral("CLI %1 watch | head -1; exit ${PIPESTATUS[0]}").arg(target(module.port())));
    QCOMPARE(piped.exit, 0);
    QCOMPARE(piped.out.count(u'\n'), 1);
}

void CliTest::interruptedPrintsWhatArrived() {
    LoopbackPeer peer;
    QObject owner;
    QProcess* p = launch({target(peer.port()), "watch"}, &owner);
    QTRY_COMPARE(peer.openConnections(), 1);
    peer.write(QByteArray("\x31\x03\xFE", 3));
    QTRY_VERIFY(p->peek(4096).contains("REC: 31 03 FE"));
    if (test::plain::underWine())
        QSKIP(kNoCtrlBreakUnderWine);
    interrupt(p);
    const Run r = finish(p);
    QCOMPARE(r.exit, 130);
    QVERIFY(r.out.contains(QString::fromUtf8("Изменилось состояние входа 3: 1")));
    QTRY_COMPARE(peer.openConnections(), 0); // closed in good order
}

void CliTest::silentNameServerHoldsNothingUp() {
#ifdef Q_OS_WIN
    QSKIP("needs a mount namespace for a resolv.conf of its own");
#endif
    // A resolv.conf of its own needs a mount namespace: root only.
    QUdpSocket silent;
    if (!silent.bind(QHostAddress("127.0.0.2"), 53))
        QSKIP("no port 53 on 127.0.0.2 here (scripts/test runs this as root in its own namespace)");
    QTemporaryFile conf;
    QVERIFY(conf.open());
    conf.write("nameserver 127.0.0.2\n");
    conf.flush();
    QObject owner;
    auto* p = new QProcess(&owner);
    QElapsedTimer clock;
    clock.start();
    p->start(
        "unshare",
        {"-m", "--", "sh", "-c",
         QStringLiteral("mount --bind %1 /etc/resolv.conf && exec %2 -t 500 module-1.example ping")
             .arg(conf.fileName(), QStringLiteral(BRIMAL_CLI_EXE))});
    const Run r = finish(p);
    if (r.err.contains("unshare") || r.err.contains("mount"))
        QSKIP("no mount namespace to be had here");
    QCOMPARE(r.exit, 3);
    QVERIFY2(r.err.contains("timed out"), qPrintable(r.err));
    QVERIFY(silent.hasPendingDatagrams()); // it did ask, and nobody answered
    // Done with the timeout, not held up by the lookup still running.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
}

void CliTest::outputThatCannotBeWritten() {
#ifdef Q_OS_WIN
    QSKIP("needs /dev/full and a fifo");
#else
    sim::Options o = quietModule();
    o.flood = 200000;
    sim::Simulator module(o);
    QVERIFY(module.start());
    // A full disk is an error of its own.
    const Run r = shell(QStringLiteral("CLI %1 type > /dev/full").arg(target(module.port())));
    QCOMPARE(r.exit, 6);
    QVERIFY2(r.err.contains("cannot write to standard output"), qPrintable(r.err));

    // A reader that stops reading cannot hold off SIGTERM.
    QObject owner;
    const QString fifo = QDir::temp().filePath(
        QStringLiteral("brimal-cli-test-%1").arg(QCoreApplication::applicationPid()));
    QVERIFY(::mkfifo(qPrintable(fifo), 0600) == 0);
    const auto removeFifo = qScopeGuard([&] { QFile::remove(fifo); });
    auto* stalled = new QProcess(&owner);
    stalled->setStandardOutputFile(fifo);
    auto* reader = new QProcess(&owner); // opens the fifo and never reads
    reader->start("bash", {"-c", QStringLiteral("exec 3<%1; sleep 30").arg(fifo)});
    stalled->start(QStringLiteral(BRIMAL_CLI_EXE), {target(module.port()), "watch"});
    QTRY_VERIFY(stalled->state() == QProcess::Running);
    QTest::qWait(500); // long enough to fill the pipe
    stalled->terminate();
    const Run ended = finish(stalled, 5000);
    reader->kill();
    QCOMPARE(ended.exit, 130);
#endif
}

QTEST_GUILESS_MAIN(CliTest)
#include "cli_test.moc"
