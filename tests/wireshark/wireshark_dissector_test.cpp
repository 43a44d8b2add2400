// tools/wireshark/brimal.lua against real sessions: brimal-cli --json talks to
// brimal-sim on 127.0.0.1:9761 while tcpdump captures loopback; tshark's
// dissection of the capture must show the packets and requests brimal-cli
// recorded, one for one, with the same fields and texts (in Russian and in
// English), each request with its answer's frame and each answer with its
// request's and the time since it. The cases of tests/data/reply_pairing.txt,
// which the C++ reply matching passes too, are played through a capture and
// paired the same. The test runs in a network namespace of its own (it starts
// itself again under `unshare -n`), so the capture holds nothing but its own
// traffic.
#include "protocol/facts.h"
#include "support/reply_pairing_cases.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
    explicit Capture(const QString& file) : file_(file) {
        tcpdump_.setReadChannel(QProcess::StandardError);
        // UDP too: the datagram that marks the end (stop()). A buffer of 64
        // MB: in immediate mode each packet takes a slot of the whole
        // snapshot length, and the default 2 MB holds only eight.
        tcpdump_.start(QStringLiteral("tcpdump"),
                       {"-i", "lo", "-U", "--immediate-mode", "-B", "65536", "-n", "-s", "0", "-w",
                        file, "port", QString::number(kPort)});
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
    // Once a datagram sent after everything else is in the file, so is
    // everything before it (a busy machine may keep tcpdump behind).
    void stop() {
        const QByteArray mark =
            "end of capture " + QByteArray::number(QRandomGenerator::global()->generate64());
        const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QElapsedTimer t;
        t.start();
        QFile file(file_);
        do {
            ::sendto(udp, mark.constData(), static_cast<size_t>(mark.size()), 0,
                     reinterpret_cast<const sockaddr*>(&a), sizeof a);
            QTest::qWait(50);
            file.close();
        } while (!(file.open(QIODevice::ReadOnly) && file.readAll().contains(mark)) &&
                 t.elapsed() < 20000);
        ::close(udp);
        ::kill(static_cast<pid_t>(tcpdump_.processId()), SIGINT);
        tcpdump_.waitForFinished(10000);
        said_ += tcpdump_.readAllStandardError();
    }
    // What tcpdump said of packets it could not take, once stopped; empty when none.
    [[nodiscard]] QString dropped() const {
        for (const QByteArray& line : said_.split('\n'))
            if (line.contains("dropped by kernel") && !line.startsWith("0 "))
                return QString::fromLatin1(line);
        return {};
    }
    ~Capture() {
        if (tcpdump_.state() != QProcess::NotRunning) {
            tcpdump_.kill();
            tcpdump_.waitForFinished();
        }
    }

private:
    QString file_;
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
    // Every brimal tree, in frame order, with its "stream", "frame", "time"
    // (since the first frame, in seconds), "from_module" and "payload" (the
    // frame's TCP payload bytes).
    QList<QJsonObject> pdus;

    QString tree; // tshark -V
    // The summary lines, as tshark prints them without a tree and with one
    // (a filter makes it build one): the same.
    QString summary, summaryWithTree;
    QString errors;
};

// tshark -2: a request's answer is known once the whole capture has been read.
Dissection dissect(const QString& pcap, const QStringList& options = {}) {
    const QStringList common =
        QStringList{"-n", "-2", "-X", QStringLiteral("lua_script:" BRIMAL_DISSECTOR), "-r", pcap} +
        options;
    Dissection d;
    QString errors;
    const QString json = run(QStringLiteral("tshark"),
                             common + QStringList{"-T", "json", "--no-duplicate-keys", "-j",
                                                  "frame tcp brimal _ws.expert"},
                             nullptr, &errors);
    d.errors = errors;
    d.tree = run(QStringLiteral("tshark"), common + QStringList{"-V"}, nullptr, &errors);
    d.errors += errors;
    d.summary = run(QStringLiteral("tshark"), common, nullptr, &errors);
    d.errors += errors;
    d.summaryWithTree =
        run(QStringLiteral("tshark"), common + QStringList{"-Y", "frame"}, nullptr, &errors);
    d.errors += errors;
    for (const QJsonValue frame : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const QJsonValue layers = frame[QStringLiteral("_source")][QStringLiteral("layers")];
        const QJsonValue tcp = layers[QStringLiteral("tcp")];
        const QJsonValue brimal = layers[QStringLiteral("brimal")];
        const QJsonArray all = brimal.isArray() ? brimal.toArray() : QJsonArray{brimal};
        for (const QJsonValue pdu : all) {
            if (!pdu.isObject())
                continue;
            QJsonObject o = pdu.toObject();
            o[QStringLiteral("stream")] = tcp[QStringLiteral("tcp.stream")].toString().toInt();
            o[QStringLiteral("from_module")] =
                tcp[QStringLiteral("tcp.srcport")].toString().toInt() == kPort;
            o[QStringLiteral("payload")] = tcp[QStringLiteral("tcp.len")].toString().toInt();
            const QJsonValue f = layers[QStringLiteral("frame")];
            o[QStringLiteral("frame")] = f[QStringLiteral("frame.number")].toString().toInt();
            o[QStringLiteral("time")] =
                f[QStringLiteral("frame.time_relative")].toString().toDouble();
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

sockaddr_in modulesAddress() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listener on 127.0.0.1:9761 standing in for the module; -1 when it cannot be.
int listenOnThePort() {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    const int yes = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const sockaddr_in a = modulesAddress();
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(listener, 16) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

// A client connected to `listener` and the module's end of it, each write sent at once.
bool connectPair(int listener, int* client, int* server) {
    *client = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in a = modulesAddress();
    if (::connect(*client, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
        return false;
    *server = ::accept(listener, nullptr, nullptr);
    const int yes = 1;
    ::setsockopt(*client, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    ::setsockopt(*server, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return *server >= 0;
}

// Peak resident memory of `program arguments`, in KB, its output dropped; -1 when it failed.
long peakMemoryKb(const QString& program, const QStringList& arguments) {
    std::vector<QByteArray> storage{program.toLocal8Bit()};
    for (const QString& a : arguments)
        storage.push_back(a.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& a : storage)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        ::dup2(null, STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    if (pid < 0 || ::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return -1;
    return usage.ru_maxrss;
}

} // namespace

class WiresharkDissectorTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void sessionsDissectAsTheCliRecordsThem_data();
    void sessionsDissectAsTheCliRecordsThem();
    void repliesPairAsTheSharedCases();
    void floodsAreListedInPartAndCostLittle();
    void garbageGetsExpertInfo();
    void randomConversationsRaiseNoLuaError();
    void listensOnTheModulesPort();

private:
    void checkPairs(const QList<QJsonObject>& requests, const QList<QJsonObject>& packets,
                    bool firstAnswered);

    QTemporaryDir dir_;
};

void WiresharkDissectorTest::initTestCase() {
    if (QStandardPaths::findExecutable("tshark").isEmpty() ||
        QStandardPaths::findExecutable("tcpdump").isEmpty())
        QSKIP("tshark and tcpdump are needed (scripts/bootstrap installs them)");
    QVERIFY(dir_.isValid());
    // To look at the captures after a failure.
    if (qEnvironmentVariableIsSet("BRIMAL_KEEP_CAPTURES")) {
        dir_.setAutoRemove(false);
        qInfo("captures kept in %s", qPrintable(dir_.path()));
    }
}

void WiresharkDissectorTest::sessionsDissectAsTheCliRecordsThem_data() {
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QList<QStringList>>("commands");
    QTest::addColumn<bool>("english");
    const QList<QStringList> every{{"ping"},           {"type"},
                                   {"serial"},         {"inputs"},
                                   {"get-input", "2"}, {"set-input", "1", "on", "3"},
                                   {"get-input", "1"}, {"send", "07"}};
    QList<QStringList> underChatter;
    for (int round = 0; round < 4; ++round)
        for (int n = 0; n < 4; ++n)
            underChatter << QStringList{"get-input", QString::number(n)};
    QTest::newRow("plain") << QStringList{} << every << false;
    QTest::newRow("plain in English") << QStringList{} << every << true;
    QTest::newRow("split") << QStringList{"--split"} << every << false;
    QTest::newRow("coalesce and chatter")
        << QStringList{"--coalesce", "--chatter", "30"} + reportingInputs() << every << false;
    QTest::newRow("coalesce and chatter in English")
        << QStringList{"--coalesce", "--chatter", "30"} + reportingInputs() << every << true;
    // More packets in a frame than are listed: the rest are counted.
    QTest::newRow("flood") << QStringList{"--flood", "500"} << every << false;
    QTest::newRow("get-input under chatter")
        << QStringList{"--chatter", "5", "--split"} + reportingInputs() << underChatter << false;
    QTest::newRow("watch under chatter") << QStringList{"--chatter", "5"} + reportingInputs()
                                         << QList<QStringList>{{"watch", "-n", "40"}} << false;
}

void WiresharkDissectorTest::sessionsDissectAsTheCliRecordsThem() {
    QFETCH(QStringList, simulator);
    QFETCH(QList<QStringList>, commands);
    QFETCH(bool, english);
    const bool crossingPossible =
        QLatin1String(QTest::currentDataTag()) == QLatin1String("get-input under chatter");
    const QString pcap = dir_.filePath(QString::fromLatin1(QTest::currentDataTag()) + ".pcap");
    const QStringList language =
        english ? QStringList{"--lang", "en"} : QStringList{"--lang", "ru"};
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
                    language + QStringList{"--json", QStringLiteral("127.0.0.1:%1").arg(kPort)} +
                        command,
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
    const Dissection d =
        dissect(pcap, english ? QStringList{"-o", "brimal.language:English"} : QStringList{});
    QVERIFY2(!d.tree.contains("Lua Error"), qPrintable(d.tree.left(4000)));
    QVERIFY2(!d.errors.contains("Dissector bug") && !d.errors.contains("Lua"),
             qPrintable(d.errors));
    QVERIFY(d.summary.contains(english ? "changed state" : "Изменилось состояние входа"));
    QCOMPARE(d.summary, d.summaryWithTree);
    // Per stream, the module's packets as brimal-cli prints them, and for
    // those not listed in their frame, how many ("skip").
    QList<QList<QJsonObject>> packets(commands.size()), requests(commands.size());
    QList<QList<QJsonObject>> pairedPackets(commands.size()), pairedRequests(commands.size());
    for (const QJsonObject& pdu : d.pdus) {
        const int stream = pdu["stream"].toInt();
        QVERIFY(stream >= 0 && stream < commands.size());
        if (pdu.contains("brimal.code")) {
            packets[stream] << asRecorded(pdu);
            pairedPackets[stream] << pdu;
        } else if (pdu.contains("brimal.command")) {
            requests[stream] << QJsonObject{{"hex", pdu["brimal.hex"]}};
            pairedRequests[stream] << pdu;
        } else if (pdu.contains("brimal.more") && pdu["from_module"].toBool()) {
            packets[stream] << QJsonObject{{"skip", number(pdu["brimal.more"])}};
        }
    }
    for (int k = 0; k < commands.size(); ++k) {
        QVERIFY(!recorded[k].isEmpty());
        QCOMPARE(requests[k].size(), sent[k].size());
        for (int i = 0; i < sent[k].size(); ++i)
            QCOMPARE(compact(requests[k][i]), compact(sent[k][i]));
        checkPairs(pairedRequests[k], pairedPackets[k], commands[k].first() != "watch");
        // The capture may hold more: what came after brimal-cli had its answer.
        if (crossingPossible) {
            // A report that crossed the `31 N` request on the wire may be cut
            // otherwise than brimal-cli cut it (which counts the request when
            // it sends it): the same bytes, in the same order.
            QString seen, kept;
            for (const QJsonObject& p : std::as_const(packets[k])) {
                if (p.contains("skip"))
                    break;
                seen += p["hex"].toString() + u' ';
            }
            for (const QJsonObject& p : std::as_const(recorded[k]))
                kept += p["hex"].toString() + u' ';
            QVERIFY2(seen.startsWith(kept.left(seen.size())),
                     qPrintable(QStringLiteral("stream %1").arg(k)));
            continue;
        }
        qsizetype at = 0;
        for (const QJsonObject& p : std::as_const(packets[k])) {
            if (at >= recorded[k].size())
                break;
            if (p.contains("skip")) {
                at += p["skip"].toInt();
                continue;
            }
            QVERIFY2(compact(p) == compact(recorded[k][at]),
                     qPrintable(QStringLiteral("stream %1 packet %2: %3 against %4")
                                    .arg(k)
                                    .arg(at)
                                    .arg(compact(p), compact(recorded[k][at]))));
            ++at;
        }
        QVERIFY2(at >= recorded[k].size(), qPrintable(QStringLiteral("stream %1").arg(k)));
    }
}

// A stream's requests and packets point at each other: a request's answer
// names it back, comes later under the request's code (or 0F) and shows the
// time between the two frames. With `firstAnswered`, the stream's first
// request (the command brimal-cli was given) has its answer.
void WiresharkDissectorTest::checkPairs(const QList<QJsonObject>& requests,
                                        const QList<QJsonObject>& packets, bool firstAnswered) {
    if (firstAnswered && !requests.isEmpty()) {
        QVERIFY2(requests.front().contains("brimal.response_in"),
                 qPrintable(compact(requests.front())));
    }
    for (const QJsonObject& request : requests) {
        if (!request.contains("brimal.response_in"))
            continue;
        const int answerFrame = number(request["brimal.response_in"]);
        const auto answer = std::find_if(packets.begin(), packets.end(), [&](const QJsonObject& p) {
            return p["frame"].toInt() == answerFrame &&
                   number(p["brimal.request_in"]) == request["frame"].toInt();
        });
        QVERIFY2(answer != packets.end(), qPrintable(compact(request)));
        QVERIFY(answerFrame > request["frame"].toInt());
        const int code = number(answer->value("brimal.code"));
        QVERIFY2(code == number(request["brimal.command"]) || code == 0x0F,
                 qPrintable(compact(*answer)));
        const double since = (*answer)["time"].toDouble() - request["time"].toDouble();
        QVERIFY2(std::abs(answer->value("brimal.time").toString().toDouble() - since) < 2e-6,
                 qPrintable(compact(*answer)));
        QVERIFY(!compact(request).contains("brimal.unanswered"));
    }
    for (const QJsonObject& packet : packets) {
        if (!packet.contains("brimal.request_in"))
            continue;
        const int askedIn = number(packet["brimal.request_in"]);
        QVERIFY2(std::any_of(requests.begin(), requests.end(),
                             [&](const QJsonObject& r) {
                                 return r["frame"].toInt() == askedIn &&
                                        number(r["brimal.response_in"]) == packet["frame"].toInt();
                             }),
                 qPrintable(compact(packet)));
    }
}

// The shared cases, each its own connection to port 9761, written as they
// say (each write one segment, read whole by the other side before the next
// goes out): the dissector pairs requests and packets as the C++ rule does.
void WiresharkDissectorTest::repliesPairAsTheSharedCases() {
    const auto cases = brimal::test::readPairingCases(BRIMAL_REPLY_PAIRING_CASES);
    QVERIFY(!cases.empty());
    const QString pcap = dir_.filePath("pairing.pcap");
    const int listener = listenOnThePort();
    QVERIFY(listener >= 0);
    {
        Capture capture(pcap);
        QVERIFY(capture.started());
        for (const auto& c : cases) {
            int client = -1, server = -1;
            QVERIFY(connectPair(listener, &client, &server));
            for (const auto& write : c.wire) {
                const QByteArray bytes(reinterpret_cast<const char*>(write.bytes.data()),
                                       static_cast<qsizetype>(write.bytes.size()));
                sendAll(write.fromClient ? client : server, bytes);
                QByteArray got(bytes.size(), '\0');
                QCOMPARE(::recv(write.fromClient ? server : client, got.data(),
                                static_cast<size_t>(got.size()), MSG_WAITALL),
                         static_cast<ssize_t>(bytes.size()));
            }
            ::close(client);
            ::close(server);
        }
        capture.stop();
        QVERIFY2(capture.dropped().isEmpty(), qPrintable(capture.dropped()));
    }
    ::close(listener);
    const Dissection d = dissect(pcap);
    QVERIFY2(!d.errors.contains("Dissector bug") && !d.errors.contains("Lua"),
             qPrintable(d.errors));
    QList<QList<QJsonObject>> requests(static_cast<qsizetype>(cases.size())),
        packets(static_cast<qsizetype>(cases.size()));
    for (const QJsonObject& pdu : d.pdus) {
        const int stream = pdu["stream"].toInt();
        QVERIFY(stream >= 0 && stream < requests.size());
        if (pdu.contains("brimal.command"))
            requests[stream] << pdu;
        else if (pdu.contains("brimal.code"))
            packets[stream] << pdu;
    }
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        const QString where = QStringLiteral("reply_pairing.txt:%1: %2")
                                  .arg(c.line)
                                  .arg(QString::fromStdString(c.why));
        const auto& rs = requests[static_cast<qsizetype>(k)];
        const auto& ps = packets[static_cast<qsizetype>(k)];
        std::vector<std::pair<int, int>> pairs;
        std::vector<int> unanswered;
        for (int r = 0; r < rs.size(); ++r) {
            if (compact(rs[r]).contains("brimal.unanswered"))
                unanswered.push_back(r);
            if (!rs[r].contains("brimal.response_in"))
                continue;
            // Frames name frames: of the requests in one frame answered in
            // one frame, the first is answered by the first answer there.
            const int answerFrame = number(rs[r]["brimal.response_in"]);
            int before = 0;
            for (int e = 0; e < r; ++e)
                before += rs[e]["frame"] == rs[r]["frame"] &&
                                  number(rs[e]["brimal.response_in"]) == answerFrame
                              ? 1
                              : 0;
            for (int p = 0; p < ps.size(); ++p)
                if (ps[p]["frame"].toInt() == answerFrame &&
                    number(ps[p]["brimal.request_in"]) == rs[r]["frame"].toInt() && before-- == 0)
                    pairs.emplace_back(r, p);
        }
        int answers = 0;
        for (const QJsonObject& p : ps)
            answers += p.contains("brimal.request_in") ? 1 : 0;
        QVERIFY2(pairs == c.pairs, qPrintable(where));
        QVERIFY2(answers == static_cast<int>(c.pairs.size()), qPrintable(where));
        QVERIFY2(unanswered == c.unanswered, qPrintable(where));
    }
}

// A flood of one-byte packets, the module writing as fast as loopback takes
// them: each frame lists its first packets and counts the rest, none lost,
// and tshark holds about as much memory with the dissector as without (each
// frame keeps a few numbers, not a record per packet).
void WiresharkDissectorTest::floodsAreListedInPartAndCostLittle() {
    constexpr int kBytes = 2'000'000;
    const QString pcap = dir_.filePath("flood.pcap");
    const int listener = listenOnThePort();
    QVERIFY(listener >= 0);
    {
        Capture capture(pcap);
        QVERIFY(capture.started());
        int client = -1, server = -1;
        QVERIFY(connectPair(listener, &client, &server));
        sendAll(client, QByteArray(1, '\x01')); // one link check, answered by the first 01
        const QByteArray chunk(64 * 1024, '\x01');
        QByteArray got(256 * 1024, '\0');
        qsizetype received = 0;
        char asked = 0;
        QCOMPARE(::recv(server, &asked, 1, 0), ssize_t{1});
        for (int sent = 0; sent < kBytes; sent += static_cast<int>(chunk.size())) {
            const auto n = std::min<qsizetype>(chunk.size(), kBytes - sent);
            sendAll(server, chunk.left(n));
            while (received < sent + n) {
                const ssize_t r = ::recv(client, got.data(), static_cast<size_t>(got.size()), 0);
                QVERIFY(r > 0);
                received += r;
            }
        }
        ::close(client);
        ::close(server);
        capture.stop();
    }
    ::close(listener);
    const Dissection d = dissect(pcap);
    QVERIFY2(!d.errors.contains("Dissector bug") && !d.errors.contains("Lua"),
             qPrintable(d.errors));
    QMap<int, int> listed, counted, payload; // by frame
    int answers = 0;
    for (const QJsonObject& pdu : d.pdus) {
        if (!pdu["from_module"].toBool())
            continue;
        const int frame = pdu["frame"].toInt();
        payload[frame] = pdu["payload"].toInt();
        if (pdu.contains("brimal.code")) {
            ++listed[frame];
            ++counted[frame];
            answers += pdu.contains("brimal.request_in") ? 1 : 0;
        } else if (pdu.contains("brimal.more")) {
            counted[frame] += number(pdu["brimal.more"]);
        }
    }
    // Every byte the capture holds is a packet (it may have missed some of
    // the flood's segments: the stream is cut on over the gap).
    int total = 0, captured = 0;
    for (const int n : std::as_const(counted))
        total += n;
    for (const int n : std::as_const(payload))
        captured += n;
    QCOMPARE(total, captured);
    QVERIFY(captured > kBytes / 2);
    QCOMPARE(answers, 1);
    QVERIFY(std::all_of(listed.begin(), listed.end(), [](int n) { return n <= 16; }));
    QVERIFY2(std::any_of(counted.begin(), counted.end(), [](int n) { return n > 16; }),
             "the flood came in frames of a few packets each");

    const QStringList read{"-n", "-2", "-V", "-r", pcap};
    const long alone = peakMemoryKb(QStringLiteral("tshark"), read);
    const long with =
        peakMemoryKb(QStringLiteral("tshark"),
                     read + QStringList{"-X", QStringLiteral("lua_script:" BRIMAL_DISSECTOR)});
    QVERIFY(alone > 0 && with > 0);
    QVERIFY2(
        with < alone + 64 * 1024,
        qPrintable(QStringLiteral("%1 KB with the dissector, %2 KB without").arg(with).arg(alone)));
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
    const int listener = listenOnThePort();
    QVERIFY(listener >= 0);
    constexpr int kConversations = 2000;
    {
        Capture capture(pcap);
        QVERIFY(capture.started());
        auto* random = QRandomGenerator::global();
        for (int i = 0; i < kConversations; ++i) {
            int client = -1, server = -1;
            QVERIFY(connectPair(listener, &client, &server));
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
