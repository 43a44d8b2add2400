// tools/wireshark/brimal.lua against real sessions: brimal-cli --json talks to
// brimal-sim on 127.0.0.1:9761 while tcpdump captures loopback; tshark's
// dissection of the capture must show the packets and requests brimal-cli
// recorded, one for one, with the same fields. The test runs in a network
// namespace of its own (it starts itself again under `unshare -n`), so the
// capture holds nothing but its own traffic.
#include "protocol/facts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int kPort = 9761;

QString run(const QString& program, const QStringList& arguments, int* exitCode = nullptr,
            QString* errors = nullptr, int withinMs = 120000) {
    QProcess p;
    p.start(program, arguments);
    p.closeWriteChannel();
    if (!p.waitForFinished(withinMs)) {
        p.kill();
        p.waitForFinished();
    }
    if (exitCode)
        *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    if (errors)
        *errors = QString::fromUtf8(p.readAllStandardError());
    return QString::fromUtf8(p.readAllStandardOutput());
}

bool waitForPort(int port) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (up)
            return true;
        QTest::qWait(20);
    }
    return false;
}

// tcpdump on loopback, writing each packet as it comes.
class Capture {
public:
    explicit Capture(const QString& file) {
        tcpdump_.setReadChannel(QProcess::StandardError);
        tcpdump_.start(QStringLiteral("tcpdump"),
                       {"-i", "lo", "-U", "--immediate-mode", "-n", "-s", "0", "-w", file, "tcp",
                        "port", QString::number(kPort)});
        QElapsedTimer t;
        t.start();
        // It says "listening on lo" once packets are being taken.
        while (!said_.contains("listening on") && t.elapsed() < 10000 &&
               tcpdump_.state() != QProcess::NotRunning) {
            tcpdump_.waitForReadyRead(100);
            said_ += tcpdump_.readAllStandardError();
        }
    }
    [[nodiscard]] bool started() const { return said_.contains("listening on"); }
    void stop() {
        QTest::qWait(200); // the last segments reach the capture
        ::kill(static_cast<pid_t>(tcpdump_.processId()), SIGINT);
        tcpdump_.waitForFinished(10000);
    }
    ~Capture() {
        if (tcpdump_.state() != QProcess::NotRunning) {
            tcpdump_.kill();
            tcpdump_.waitForFinished();
        }
    }

private:
    QProcess tcpdump_;
    QByteArray said_;
};

class Simulator {
public:
    explicit Simulator(const QStringList& arguments) {
        sim_.start(QStringLiteral(BRIMAL_SIM_EXE),
                   QStringList{"--quiet", "--listen", QStringLiteral("127.0.0.1:%1").arg(kPort)} +
                       arguments);
    }
    ~Simulator() {
        sim_.kill();
        sim_.waitForFinished();
    }

private:
    QProcess sim_;
};

struct Dissection {
    QList<QJsonObject> pdus; // every brimal tree, in frame order, with its "stream"

    QString tree; // tshark -V
    QString errors;
};

Dissection dissect(const QString& pcap) {
    const QStringList common{"-n", "-X", QStringLiteral("lua_script:" BRIMAL_DISSECTOR), "-r",
                             pcap};
    Dissection d;
    QString errors;
    const QString json =
        run(QStringLiteral("tshark"),
            common + QStringList{"-T", "json", "--no-duplicate-keys", "-j", "tcp brimal"}, nullptr,
            &errors);
    d.errors = errors;
    d.tree = run(QStringLiteral("tshark"), common + QStringList{"-V"}, nullptr, &errors);
    d.errors += errors;
    for (const QJsonValue frame : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const QJsonValue layers = frame[QStringLiteral("_source")][QStringLiteral("layers")];
        const QJsonValue stream = layers[QStringLiteral("tcp")][QStringLiteral("tcp.stream")];
        const QJsonValue brimal = layers[QStringLiteral("brimal")];
        const QJsonArray all = brimal.isArray() ? brimal.toArray() : QJsonArray{brimal};
        for (const QJsonValue pdu : all) {
            if (!pdu.isObject())
                continue;
            QJsonObject o = pdu.toObject();
            o[QStringLiteral("stream")] = stream.toString().toInt();
            d.pdus << o;
        }
    }
    return d;
}

int number(const QJsonValue& v) {
    bool ok = false;
    const int n = v.toString().toInt(&ok, 0);
    return ok ? n : -1;
}

// A dissected packet in the form brimal-cli prints it (hex, text, fields).
QJsonObject asRecorded(const QJsonObject& pdu) {
    QJsonObject fields;
    if (pdu.contains("brimal.type")) {
        fields["type"] = number(pdu["brimal.type"]);
        fields["name"] = pdu["brimal.name"];
        fields["version"] = pdu["brimal.version"];
    }
    if (pdu.contains("brimal.serial"))
        fields["serial"] = number(pdu["brimal.serial"]);
    if (pdu["brimal.state"].isArray()) {
        QJsonArray states;
        for (const QJsonValue s : pdu["brimal.state"].toArray())
            states << number(s);
        fields["states"] = states;
    } else if (pdu.contains("brimal.input")) {
        fields["input"] = number(pdu["brimal.input"]);
        fields["state"] = number(pdu["brimal.state"]);
        if (pdu.contains("brimal.processing")) {
            fields["processing"] = number(pdu["brimal.processing"]);
            fields["duration"] = number(pdu["brimal.duration"]);
        }
    }
    return {{"hex", pdu["brimal.hex"]}, {"text", pdu["brimal.text"]}, {"fields", fields}};
}

QString compact(const QJsonObject& o) {
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// Every input's processing on with no bounce time, so that chatter reports at once.
QStringList reportingInputs() {
    QStringList out;
    for (int n = 0; n < 4; ++n)
        out << "--input" << QStringLiteral("%1:0:1:0").arg(n);
    return out;
}

void sendAll(int fd, const QByteArray& bytes) {
    qsizetype at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.constData() + at, static_cast<size_t>(bytes.size() - at),
                                 MSG_NOSIGNAL);
        if (n <= 0)
            return;
        at += n;
    }
}

QByteArray randomBytes(int count) {
    QByteArray out(count, '\0');
    for (char& c : out)
        c = static_cast<char>(QRandomGenerator::global()->bounded(256));
    return out;
}

} // namespace

class WiresharkDissectorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sessionsDissectAsTheCliRecordsThem_data();
    void sessionsDissectAsTheCliRecordsThem();
    void garbageGetsExpertInfo();
    void randomConversationsRaiseNoLuaError();
    void listensOnTheModulesPort();

private:
    QTemporaryDir dir_;
};

void WiresharkDissectorTest::initTestCase() {
    if (QStandardPaths::findExecutable("tshark").isEmpty() ||
        QStandardPaths::findExecutable("tcpdump").isEmpty())
        QSKIP("tshark and tcpdump are needed (scripts/bootstrap installs them)");
    QVERIFY(dir_.isValid());
}

void WiresharkDissectorTest::sessionsDissectAsTheCliRecordsThem_data() {
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QList<QStringList>>("commands");
    const QList<QStringList> every{{"ping"},           {"type"},
                                   {"serial"},         {"inputs"},
                                   {"get-input", "2"}, {"set-input", "1", "on", "3"},
                                   {"get-input", "1"}, {"send", "07"}};
    QList<QStringList> underChatter;
    for (int round = 0; round < 4; ++round)
        for (int n = 0; n < 4; ++n)
            underChatter << QStringList{"get-input", QString::number(n)};
    QTest::newRow("plain") << QStringList{} << every;
    QTest::newRow("split") << QStringList{"--split"} << every;
    QTest::newRow("coalesce and chatter")
        << QStringList{"--coalesce", "--chatter", "30"} + reportingInputs() << every;
    QTest::newRow("flood") << QStringList{"--flood", "500"} << every;
    QTest::newRow("get-input under chatter")
        << QStringList{"--chatter", "5", "--split"} + reportingInputs() << underChatter;
    QTest::newRow("watch under chatter") << QStringList{"--chatter", "5"} + reportingInputs()
                                         << QList<QStringList>{{"watch", "-n", "40"}};
}

void WiresharkDissectorTest::sessionsDissectAsTheCliRecordsThem() {
    QFETCH(QStringList, simulator);
    QFETCH(QList<QStringList>, commands);
    const bool crossingPossible =
        QLatin1String(QTest::currentDataTag()) == QLatin1String("get-input under chatter");
    const QString pcap = dir_.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".pcap");
    // Per connection (one per command, in order): what brimal-cli recorded.
    QList<QList<QJsonObject>> recorded, sent;
    {
        Simulator sim(simulator);
        QVERIFY(waitForPort(kPort));
        Capture capture(pcap);
        QVERIFY(capture.started());
        for (const QStringList& command : commands) {
            int status = -1;
            const QString out =
                run(QStringLiteral(BRIMAL_CLI_EXE),
                    QStringList{"--json", QStringLiteral("127.0.0.1:%1").arg(kPort)} + command,
                    &status);
            QVERIFY2(status == 0 || status == 5, qPrintable(command.join(' ')));
            recorded << QList<QJsonObject>{};
            sent << QList<QJsonObject>{};
            for (const QString& line : out.split('\n', Qt::SkipEmptyParts)) {
                const QJsonObject o = QJsonDocument::fromJson(line.toUtf8()).object();
                if (o["dir"] == "rec")
                    recorded.back() << QJsonObject{
                        {"hex", o["hex"]}, {"text", o["text"]}, {"fields", o["fields"]}};
                else if (o["dir"] == "send")
                    sent.back() << QJsonObject{{"hex", o["hex"]}};
            }
        }
        capture.stop();
    }
    const Dissection d = dissect(pcap);
    QVERIFY2(!d.tree.contains("Lua Error"), qPrintable(d.tree.left(4000)));
    QVERIFY2(!d.errors.contains("Dissector bug") && !d.errors.contains("Lua"),
             qPrintable(d.errors));
    QList<QList<QJsonObject>> packets(commands.size()), requests(commands.size());
    for (const QJsonObject& pdu : d.pdus) {
        const int stream = pdu["stream"].toInt();
        QVERIFY(stream >= 0 && stream < commands.size());
        if (pdu.contains("brimal.code"))
            packets[stream] << asRecorded(pdu);
        else
            requests[stream] << QJsonObject{{"hex", pdu["brimal.hex"]}};
    }
    for (int k = 0; k < commands.size(); ++k) {
        QVERIFY(!recorded[k].isEmpty());
        QCOMPARE(requests[k].size(), sent[k].size());
        for (int i = 0; i < sent[k].size(); ++i)
            QCOMPARE(compact(requests[k][i]), compact(sent[k][i]));
        // The capture may hold more: what came after brimal-cli had its answer.
        if (crossingPossible) {
            // A report that crossed the `31 N` request on the wire may be cut
            // otherwise than brimal-cli cut it (which counts the request when
            // it sends it): the same bytes, in the same order.
            QString seen, kept;
            for (const QJsonObject& p : std::as_const(packets[k]))
                seen += p["hex"].toString() + u' ';
            for (const QJsonObject& p : std::as_const(recorded[k]))
                kept += p["hex"].toString() + u' ';
            QVERIFY2(seen.startsWith(kept), qPrintable(QStringLiteral("stream %1").arg(k)));
            continue;
        }
        QVERIFY(packets[k].size() >= recorded[k].size());
        for (int i = 0; i < recorded[k].size(); ++i)
            QVERIFY2(compact(packets[k][i]) == compact(recorded[k][i]),
                     qPrintable(QStringLiteral("stream %1 packet %2").arg(k).arg(i)));
    }
}

// Junk from the module: framing depends on the reads, but nothing breaks and
// the unknown codes are pointed out.
void WiresharkDissectorTest::garbageGetsExpertInfo() {
    const QString pcap = dir_.filePath("garbage.pcap");
    {
        Simulator sim({"--garbage", "300"});
        QVERIFY(waitForPort(kPort));
        Capture capture(pcap);
        QVERIFY(capture.started());
        for (int i = 0; i < 3; ++i)
            run(QStringLiteral(BRIMAL_CLI_EXE),
                {"--json", "-t", "300", QStringLiteral("127.0.0.1:%1").arg(kPort), "ping"});
        capture.stop();
    }
    const Dissection d = dissect(pcap);
    QVERIFY(!d.pdus.isEmpty());
    QVERIFY2(!d.tree.contains("Lua Error"), qPrintable(d.tree.left(4000)));
    QVERIFY2(!d.errors.contains("Dissector bug") && !d.errors.contains("Lua"),
             qPrintable(d.errors));
    QVERIFY2(d.tree.contains("Unknown code"), qPrintable(d.tree.left(4000)));
}

// Thousands of short conversations of random bytes both ways, each its own
// connection to port 9761: tshark reads them all without a Lua error.
void WiresharkDissectorTest::randomConversationsRaiseNoLuaError() {
    const QString pcap = dir_.filePath("random.pcap");
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
    QVERIFY(::listen(listener, 16) == 0);
    constexpr int kConversations = 2000;
    {
        Capture capture(pcap);
        QVERIFY(capture.started());
        auto* random = QRandomGenerator::global();
        for (int i = 0; i < kConversations; ++i) {
            const int client = ::socket(AF_INET, SOCK_STREAM, 0);
            QVERIFY(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
            const int server = ::accept(listener, nullptr, nullptr);
            QVERIFY(server >= 0);
            for (int turn = random->bounded(1, 4); turn > 0; --turn) {
                sendAll(client, randomBytes(random->bounded(1, 7)));
                sendAll(server, randomBytes(random->bounded(1, 12)));
            }
            ::close(client);
            ::close(server);
        }
        capture.stop();
    }
    ::close(listener);
    const Dissection d = dissect(pcap);
    QVERIFY(d.pdus.size() >= kConversations);
    QVERIFY2(!d.tree.contains("Lua Error"), qPrintable(d.tree.left(4000)));
    QVERIFY2(!d.errors.contains("Dissector bug") && !d.errors.contains("Lua"),
             qPrintable(d.errors));
}

// Starts itself again in a network namespace of its own, with loopback up.
// The dissector is Lua and cannot share the C++ constant: it must agree with it.
void WiresharkDissectorTest::listensOnTheModulesPort() {
    QFile script(QStringLiteral(BRIMAL_DISSECTOR));
    QVERIFY(script.open(QIODevice::ReadOnly));
    QVERIFY(script.readAll().contains(
        "\nlocal DEFAULT_PORT = " + QByteArray::number(brimal::protocol::kDefaultPort) + "\n"));
}

int main(int argc, char* argv[]) {
    if (!qEnvironmentVariableIsSet("BRIMAL_OWN_NETNS")) {
        ::setenv("BRIMAL_OWN_NETNS", "1", 1);
        std::vector<const char*> args{"unshare"};
        if (::geteuid() != 0)
            args.push_back("-r");
        for (const char* a : {"-n", "--", "sh", "-c", "ip link set lo up && exec \"$0\" \"$@\""})
            args.push_back(a);
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execvp("unshare", const_cast<char* const*>(args.data()));
        std::fprintf(stderr, "cannot start unshare: %s\n", std::strerror(errno));
        return 77;
    }
    QCoreApplication app(argc, argv);
    WiresharkDissectorTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "wireshark_dissector_test.moc"
