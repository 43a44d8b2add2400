// brimal-gateway as a system service: --check-config, systemd's notify
// protocol (a datagram socket of the test's own stands in for systemd's),
// the password as a credential, priorities for journald, the reload and
// build metrics, and local times with their UTC offset.
#include "gateway/config.h"
#include "gateway/shard.h"
#include "tests/gateway/gateway_harness.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include "protocol/version.h"

#include <algorithm>
#include <csignal>
#include <cstring>
#include <ctime>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using namespace brimal::test;

namespace {

// A port that nothing listens on (taken and given back).
quint16 closedPort() {
    // listen() without a port lets the system choose a free one. The number is read before the
    // server's destructor closes the socket on return.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

// True only when the whole of bytes was taken. An existing file is replaced, and empty bytes still
// create a file, which the credential and journal tests rely on.
bool writeFile(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size();
}

// Builds a gateway configuration without modules. extra is spliced in as raw text before
// "modules", so it has to bring its own trailing comma; left empty, the JSON stays valid.
QByteArray configFor(quint16 brokerPort, const QString& extra = {}) {
    return QStringLiteral(R"({"broker": {"host": "127.0.0.1", "port": %1, "client_id": "gw1",
                                         "prefix": "plant"},
                              "heartbeat_ms": 300, "reply_timeout_ms": 250, %2 "modules": []})")
        .arg(brokerPort)
        .arg(extra)
        .toUtf8();
}

// systemd's end of the notify protocol: a datagram socket at a path.
class NotifySocket {
public:
    // Binding creates the socket file, so the path must not exist yet. A constructor can't return
    // a failure, so callers check bound() before they hand path() to a gateway.
    explicit NotifySocket(const QString& path) : path_(path) {
        // SOCK_NONBLOCK is what lets drain() end: on a blocking socket its last recv() would hang
        // until another message came.
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        // The copy stops one byte short of the array, so the zeroed address keeps its terminating
        // NUL.
        std::memcpy(address.sun_path, name.constData(),
                    std::min<std::size_t>(name.size(), sizeof address.sun_path - 1));
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // Closing the descriptor leaves the socket file behind. It goes with the test's QTemporaryDir,
    // which is declared before the socket and therefore destroyed after it.
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] QString path() const { return path_; }

    // The messages that have come, each with when it came (CLOCK_MONOTONIC, µs).
    struct Message {
        // One datagram, which may hold several lines separated by newlines.
        QByteArray text;
        // Taken when drain() reads the message, so it is close to the arrival only while someone
        // keeps draining.
        qint64 atUs = 0;
    };
    // Moves everything queued in the kernel into messages_. Each recv() on a datagram socket
    // yields one whole message, so the boundaries between notifications survive; a negative
    // result, normally an empty queue, ends the loop.
    void drain() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0)
                return;
            messages_.push_back({QByteArray(buffer, n), monotonicUs()});
        }
    }
    // Waits for a message with the line `line`; its index in messages(), or -1.
    int waitFor(const QByteArray& line, int from, int timeoutMs) {
        // Each look drains the socket and then searches again from index from, so messages that
        // had already been read count too. A line must match in full: "READY=1" is found in
        // "READY=1\nSTATUS=x" but not in "READY=10". Passing a later from skips notifications of
        // an earlier phase.
        int found = -1;
        waitUntil(
            [&] {
                drain();
                for (int i = from; i < messages_.size(); ++i)
                    if (messages_[i].text.split('\n').contains(line)) {
                        found = i;
                        return true;
                    }
                return false;
            },
            timeoutMs);
        return found;
    }
    // The list grows with every drain(), which may move its elements. Hold on to indices, as
    // waitFor() returns them, rather than to references to single messages.
    [[nodiscard]] const QList<Message>& messages() const { return messages_; }
    // One line for failure messages: newlines inside a notification become spaces, and " | "
    // separates the notifications.
    [[nodiscard]] QString summary() const {
        QStringList all;
        for (const Message& m : messages_)
            all << QString::fromUtf8(m.text).replace(u'\n', u' ');
        return all.join(QStringLiteral(" | "));
    }

    // Same clock as the MONOTONIC_USEC field of systemd's protocol, so the two can be compared
    // directly. For example, 12 s and 345678 ns give 12000345.
    static qint64 monotonicUs() {
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        return static_cast<qint64>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    }

private:
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
    QList<Message> messages_;
};

// The value of `name`'s sample in a scrape of the endpoint at `port`; NaN when absent.
double sample(quint16 port, const QByteArray& name) {
    // Makes a fresh connection for each scrape. A missing sample or a failed connection gives NaN,
    // which equals no expected number and fails every greater-than check, so callers need no
    // separate error path.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), port);
    if (!waitUntil([&] { return socket.state() == QAbstractSocket::ConnectedState; }, 5000))
        return qQNaN();
    // With HTTP/1.0 the server closes the connection after its answer, and the wait below takes
    // that close as the end of the body.
    socket.write("GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    waitUntil(
        [&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        },
        5000);
    // Picks up whatever is still buffered when the wait ends, by the close or by the timeout.
    answer += socket.readAll();
    // The space after the name keeps a longer metric with the same beginning from matching, and
    // comment lines fail because they start with '#'. Labels are part of the name, so a labelled
    // sample has to be asked for with its braces.
    for (const QByteArray& line : answer.split('\n'))
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).trimmed().toDouble();
    return qQNaN();
}

} // namespace

// Drives the gateway from outside, mostly as a real process, and checks what it writes, serves and
// notifies. Qt Test runs each slot once per row of the _data slot that shares its name. The class
// has no fields: each test builds its own folders, sockets and processes as locals, so no test
// depends on another having run. Those locals are declared in dependency order, because the
// gateway must be destroyed before the broker or socket it talks to.
class GatewayServiceTest : public QObject {
    Q_OBJECT
private slots:
    void checkConfig_data();
    void checkConfig();
    void notifiesSystemd();
    void passwordFromCredentials_data();
    void passwordFromCredentials();
    void journalPriorities_data();
    void journalPriorities();
    void reloadMetrics();
    void localTimesCarryTheirOffset();
    void perShardMetricsPort_data();
    void perShardMetricsPort();
};

// Port 0 in these rows is a placeholder, which checkConfig() swaps for the port of its listener.
// The last column is a piece of text the single error line must contain.
void GatewayServiceTest::checkConfig_data() {
    QTest::addColumn<QByteArray>("content"); // empty: no file at all
    QTest::addColumn<bool>("folder");        // the path is a folder
    QTest::addColumn<QString>("line");       // empty: taken
    // The broker port is a listener of the test's own: nothing may knock on it.
    QTest::newRow("good") << configFor(0) << false << QString();
    QTest::newRow("bad JSON") << QByteArray("{\"broker\": ") << false << QStringLiteral("gw.json");
    QTest::newRow("bad field") << configFor(0, QStringLiteral(R"("heartbeat_ms": "often",)"))
                               << false << QStringLiteral("heartbeat_ms");
    // configFor() already writes heartbeat_ms as 300, so this row has the key twice.
    QTest::newRow("duplicate key") << configFor(0, QStringLiteral(R"("heartbeat_ms": 400,)"))
                                   << false << QStringLiteral("heartbeat_ms");
    QTest::newRow("missing file") << QByteArray() << false << QStringLiteral("gw.json");
    QTest::newRow("a folder") << QByteArray() << true << QStringLiteral("gw.json");
}

void GatewayServiceTest::checkConfig() {
    QFETCH(QByteArray, content);
    QFETCH(bool, folder);
    QFETCH(QString, line);
    // Only listens and never accepts, so any connection would stay pending and be seen at the end.
    QTcpServer broker;
    QVERIFY(broker.listen(QHostAddress::LocalHost));
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gw.json"));
    // Depends on the exact spelling and spacing that configFor() uses for the port. Rows without
    // that text, such as the cut-off JSON, pass through unchanged.
    content.replace("\"port\": 0", "\"port\": " + QByteArray::number(broker.serverPort()));
    if (folder)
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("gw.json")));
    else if (!content.isEmpty())
        QVERIFY(writeFile(path, content));

    // Runs the gateway to its end and returns its exit code with stderr followed by stdout. A
    // process that doesn't end in ten seconds is killed and reported as -1, which matches neither
    // expected status, 0 nor 2.
    const auto run = [&](const QStringList& arguments) {
        QProcess gateway;
        gateway.start(QStringLiteral(BRIMAL_GATEWAY_EXE), arguments);
        if (!gateway.waitForFinished(10000)) {
            gateway.kill();
            gateway.waitForFinished();
            return std::pair{-1, QByteArray("did not end")};
        }
        return std::pair{gateway.exitCode(),
                         gateway.readAllStandardError() + gateway.readAllStandardOutput()};
    };
    const auto [status, said] =
        run({QStringLiteral("--check-config"), QStringLiteral("--config"), path});
    // A good file is accepted in silence; a refused one gives exit status 2 and exactly one line.
    if (line.isEmpty()) {
        QCOMPARE(status, 0);
        QCOMPARE(said, QByteArray());
    } else {
        QCOMPARE(status, 2);
        QCOMPARE(said.count('\n'), 1);
        QVERIFY2(said.contains(line.toUtf8()), said.constData());
        // The same line as a start with the file gives.
        const auto [startStatus, startSaid] = run({QStringLiteral("--config"), path});
        QCOMPARE(startStatus, 2);
        QCOMPARE(said, startSaid);
    }
    // A connection made to the listener is noticed by QTcpServer only when the event loop runs,
    // and this wait runs it.
    QTest::qWait(50);
    QVERIFY2(!broker.hasPendingConnections(), "--check-config connected to the broker");
}

// Follows one gateway through start, watchdog, reload and stop. Each phase notes how many messages
// there are before it acts and searches only from there, because lines such as READY=1 occur in
// more than one phase.
void GatewayServiceTest::notifiesSystemd() {
    TestBroker broker;
    START(broker);
    QTemporaryDir dir;
    NotifySocket notify(dir.filePath(QStringLiteral("notify")));
    QVERIFY(notify.bound());
    GatewayProcess gateway;
    // Pings at half of 200 ms.
    QVERIFY(gateway.start(broker.port(), {},
                          {.environment = {QStringLiteral("NOTIFY_SOCKET=") + notify.path(),
                                           QStringLiteral("WATCHDOG_USEC=200000")}}));
    const int ready = notify.waitFor("READY=1", 0, 5000);
    QVERIFY2(ready >= 0, qPrintable(notify.summary() + gateway.errors()));
    // The leading newline requires the status to be in the same datagram as READY=1, after another
    // line.
    QVERIFY2(notify.messages()[ready].text.contains("\nSTATUS=broker"),
             qPrintable(notify.summary()));
    // STATUS= follows the broker once its session is up.
    QVERIFY2(notify.waitFor("STATUS=broker connected; 0 of 0 modules online", 0, 5000) >= 0,
             qPrintable(notify.summary()));

    // The watchdog at the pace asked for: faster than 200 ms, not a flood.
    notify.drain();
    // Counted after a drain, so that pings sent before the measured second are left out.
    const qsizetype from = notify.messages().size();
    // Read as they come, so that each is stamped with its arrival.
    waitUntil(
        [&] {
            // Returning false keeps the wait going for its full 1000 ms.
            notify.drain();
            return false;
        },
        1000);
    QList<qint64> pings;
    for (qsizetype i = from; i < notify.messages().size(); ++i)
        if (notify.messages()[i].text == "WATCHDOG=1")
            pings << notify.messages()[i].atUs;
    // A ping every 100 ms gives about ten in the second; the wide bounds leave room for a busy
    // machine. The lower one also guarantees the gaps that the mean below divides by.
    QVERIFY2(pings.size() >= 5 && pings.size() <= 25, qPrintable(notify.summary()));
    // n pings have n - 1 gaps: ten pings spread over 900000 µs give a mean of 100000 µs.
    const double meanUs =
        static_cast<double>(pings.last() - pings.first()) / static_cast<double>(pings.size() - 1);
    QVERIFY2(meanUs > 50000 && meanUs < 200000, qPrintable(QString::number(meanUs)));

    // SIGHUP: RELOADING=1 with the time it began, then READY=1.
    const int before = static_cast<int>(notify.messages().size());
    // Must be read before the signal is sent, since it is the lower bound for the time the gateway
    // reports.
    const qint64 hupAt = NotifySocket::monotonicUs();
    gateway.signal(SIGHUP);
    const int reloading = notify.waitFor("RELOADING=1", before, 5000);
    QVERIFY2(reloading >= 0, qPrintable(notify.summary()));
    const QRegularExpressionMatch usec =
        QRegularExpression(QStringLiteral("MONOTONIC_USEC=(\\d+)"))
            .match(QString::fromUtf8(notify.messages()[reloading].text));
    QVERIFY2(usec.hasMatch(), notify.messages()[reloading].text.constData());
    // The reported time has to lie between the moment before the signal and now, all on the
    // monotonic clock.
    const qint64 at = usec.captured(1).toLongLong();
    QVERIFY2(at >= hupAt && at <= NotifySocket::monotonicUs(),
             qPrintable(QString::number(at - hupAt)));
    // Searching from reloading + 1 demands a separate, later message. A timeout gives -1, which
    // also fails this comparison.
    QVERIFY2(notify.waitFor("READY=1", reloading + 1, 5000) > reloading,
             qPrintable(notify.summary()));

    const int running = static_cast<int>(notify.messages().size());
    gateway.signal(SIGTERM);
    QVERIFY2(notify.waitFor("STOPPING=1", running, 5000) >= 0, qPrintable(notify.summary()));
    QCOMPARE(gateway.waitForExit(10000), 0);
    // The broker's socket is closed after its watches, not under them.
    QVERIFY2(!gateway.errors().contains("QSocketNotifier"), qPrintable(gateway.errors()));
}

void GatewayServiceTest::passwordFromCredentials_data() {
    QTest::addColumn<QByteArray>("credential");
    QTest::addColumn<QString>("said"); // what the gateway says of the broker
    // The file ends in a newline that the broker's password lacks, so this row passes only if the
    // gateway strips it.
    QTest::newRow("the password") << QByteArray("s3cret\n")
                                  << QStringLiteral("connected to the broker");
    // An empty one, as the package leaves it, is no password: the broker refuses.
    QTest::newRow("empty: none") << QByteArray() << QStringLiteral("not authorised");
}

void GatewayServiceTest::passwordFromCredentials() {
    QFETCH(QByteArray, credential);
    QFETCH(QString, said);
    TestBroker broker({.username = QStringLiteral("gw"), .password = QStringLiteral("s3cret")});
    START(broker);
    QTemporaryDir credentials;
    const QString file = credentials.filePath(QStringLiteral("mqtt-password"));
    QVERIFY(writeFile(file, credential));
    // Set after the write, because a file its owner may only read can't normally be opened for
    // writing again.
    QVERIFY(QFile::setPermissions(file, QFile::ReadOwner));
    GatewayProcess gateway;
    // The options carry a user name but no password, so the credentials folder is where the
    // gateway has to find it.
    QVERIFY(gateway.start(
        broker.port(), {},
        {.username = QStringLiteral("gw"),
         .environment = {QStringLiteral("CREDENTIALS_DIRECTORY=") + credentials.path()}}));
    QVERIFY2(gateway.waitForError(said, 10000), qPrintable(gateway.errors()));
    // Holds for both rows: a refused login is logged but doesn't end the process.
    QVERIFY(gateway.running());
    QVERIFY2(!gateway.errors().contains("s3cret"), "the password was logged");
}

void GatewayServiceTest::journalPriorities_data() {
    QTest::addColumn<int>("stream"); // 0: no JOURNAL_STREAM, 1: stderr's, 2: another file's
    QTest::addColumn<bool>("prefixed");
    QTest::newRow("journal") << 1 << true;
    QTest::newRow("no journal") << 0 << false;
    QTest::newRow("another stream") << 2 << false;
}

// A process started by systemd finds the device and inode of its journal stream in JOURNAL_STREAM.
// Here a plain file plays that stream, so the test can name the right file, a wrong one or none,
// and then look for priority prefixes in the log.
void GatewayServiceTest::journalPriorities() {
    QFETCH(int, stream);
    QFETCH(bool, prefixed);
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("gw.json"));
    // The unused broker port provokes the warning, and the metrics listener provides a line at
    // information level.
    QVERIFY(
        writeFile(config, configFor(closedPort(),
                                    QStringLiteral(R"("metrics": {"listen": "127.0.0.1:0"},)"))));
    const QString log = dir.filePath(QStringLiteral("stderr"));
    const QString other = dir.filePath(QStringLiteral("other"));
    // Both files must exist before stat() can give their device and inode.
    QVERIFY(writeFile(log, {}) && writeFile(other, {}));
    struct stat status {};
    QVERIFY(::stat(QFile::encodeName(stream == 2 ? other : log).constData(), &status) == 0);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The test may itself run under systemd, and an inherited value would spoil the row that wants
    // none.
    environment.remove(QStringLiteral("JOURNAL_STREAM"));
    if (stream != 0)
        environment.insert(QStringLiteral("JOURNAL_STREAM"),
                           QStringLiteral("%1:%2").arg(status.st_dev).arg(status.st_ino));
    QProcess gateway;
    gateway.setProcessEnvironment(environment);
    // Stderr goes to the file measured above, so device and inode agree when stream is 1 and
    // differ when it is 2.
    gateway.setStandardErrorFile(log, QIODevice::Append);
    gateway.start(QStringLiteral(BRIMAL_GATEWAY_EXE), {QStringLiteral("--config"), config});
    QVERIFY(gateway.waitForStarted());
    // Opens the file anew for each look, as the gateway goes on writing to it.
    const auto logged = [&] {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // Information, a warning, and an error (a reload of a broken file).
    QVERIFY2(waitUntil([&] { return logged().contains("cannot reach the broker"); }, 10000),
             logged().constData());
    QVERIFY(writeFile(config, "{"));
    ::kill(static_cast<pid_t>(gateway.processId()), SIGHUP);
    QVERIFY2(waitUntil([&] { return logged().contains("going on as before"); }, 10000),
             logged().constData());
    // Sends SIGTERM, which brings the "stopping" line. The log is split only after the exit, so
    // that line is in it.
    gateway.terminate();
    QVERIFY(gateway.waitForFinished(10000));

    const QList<QByteArray> lines = logged().split('\n');
    // Looks for a line that begins with the given text. With a prefix that is "<4>brimal-gateway:
    // cannot reach", without one "brimal-gateway: cannot reach"; the rest of the line is free.
    const auto expect = [&](const QByteArray& priority, const QByteArray& text) {
        const QByteArray want = (prefixed ? priority : QByteArray()) + "brimal-gateway: " + text;
        for (const QByteArray& line : lines)
            if (line.startsWith(want))
                return true;
        qWarning("no line starts with %s in:\n%s", want.constData(), logged().constData());
        return false;
    };
    QVERIFY(expect("<6>", "metrics at http://127.0.0.1:"));
    QVERIFY(expect("<4>", "cannot reach the broker at 127.0.0.1:"));
    QVERIFY(expect("<3>", "reload: "));
    QVERIFY(expect("<6>", "stopping"));
    // Stronger than the four checks above: without a matching stream, no line at all may start
    // with a prefix.
    if (!prefixed)
        for (const QByteArray& line : lines)
            QVERIFY2(!line.startsWith('<'), line.constData());
}

void GatewayServiceTest::reloadMetrics() {
    TestBroker broker;
    START(broker);
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {}, {.metricsListen = QStringLiteral("127.0.0.1:0")}));
    // The configuration asks for port 0, so the real port has to be learnt from the running
    // gateway.
    const quint16 port = metricsPort(gateway);
    QVERIFY2(port != 0, qPrintable(gateway.errors()));
    // The initial load counts as a successful reload, so both metrics have values before any
    // SIGHUP.
    QCOMPARE(sample(port, "brimal_config_last_reload_successful"), 1.0);
    const double started = sample(port, "brimal_config_last_reload_success_timestamp_seconds");
    const double now = static_cast<double>(QDateTime::currentSecsSinceEpoch());
    // now is cut to whole seconds while the sample may have a fraction: a start at 100.4 read
    // against 100 is still right, hence the extra second.
    QVERIFY2(started > now - 60 && started <= now + 1, qPrintable(QString::number(started, 'f')));
    QCOMPARE(sample(port, "brimal_build_info{version=\"" BRIMAL_VERSION "\"}"), 1.0);

    QFile file(gateway.configPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray good = file.readAll();
    file.close();
    // Valid JSON, but broker is a number instead of an object, so the refusal comes from the
    // fields and not from the syntax.
    QVERIFY(writeFile(gateway.configPath(), "{\"broker\": 1}"));
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("going on as before", 5000), qPrintable(gateway.errors()));
    // A failed reload turns the flag to 0 and leaves the time of the last success alone. The log
    // line is awaited first, so the scrape doesn't race the reload.
    QCOMPARE(sample(port, "brimal_config_last_reload_successful"), 0.0);
    QCOMPARE(sample(port, "brimal_config_last_reload_success_timestamp_seconds"), started);

    QTest::qWait(20); // a later time stamp than the start's, in milliseconds
    QVERIFY(writeFile(gateway.configPath(), good));
    gateway.signal(SIGHUP);
    QVERIFY2(gateway.waitForError("configuration reloaded", 5000), qPrintable(gateway.errors()));
    QCOMPARE(sample(port, "brimal_config_last_reload_successful"), 1.0);
    QVERIFY(sample(port, "brimal_config_last_reload_success_timestamp_seconds") > started);
}

void GatewayServiceTest::localTimesCarryTheirOffset() {
    TestBroker broker;
    START(broker);
    SimProcess sim;
    START_SIM(sim, 1);
    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port());
    QVERIFY(probe.subscribe(kPrefix + QStringLiteral("/#")));
    GatewayProcess gateway;
    QVERIFY(gateway.start(broker.port(), {{QStringLiteral("m1"), sim.port(1)}},
                          {.environment = {QStringLiteral("TZ=Europe/Berlin")}}));
    const QString infoTopic = kPrefix + QStringLiteral("/gateway/gw1/info");
    QVERIFY2(waitUntil([&] { return probe.lastPayload(infoTopic).has_value(); }, 10000),
             qPrintable(gateway.errors()));
    // The offset depends on the date: 3600 s gives "+01:00" in winter, 7200 s gives "+02:00" in
    // summer. TZ is set for the gateway alone, so the zone of the test's own process doesn't
    // matter.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const int offset = QTimeZone(QByteArrayLiteral("Europe/Berlin")).offsetFromUtc(now);
    const QString suffix = QStringLiteral("+%1:00").arg(offset / 3600, 2, 10, QLatin1Char('0'));
    const QString started =
        QJsonDocument::fromJson(*probe.lastPayload(infoTopic)).object().value("started").toString();
    QVERIFY2(started.endsWith(suffix), qPrintable(started));
    // The suffix alone would not show that the rest is a well-formed ISO time.
    QVERIFY(QDateTime::fromString(started, Qt::ISODateWithMs).isValid());

    // An event's time, likewise.
    sim.command(QStringLiteral("set 1:0 1"));
    const QString eventTopic = topicOf(QStringLiteral("m1"), QStringLiteral("event"));
    QVERIFY2(waitUntil([&] { return probe.lastPayload(eventTopic).has_value(); }, 10000),
             qPrintable(moduleSummary(probe, QStringLiteral("m1"))));
    const QString time =
        QJsonDocument::fromJson(*probe.lastPayload(eventTopic)).object().value("time").toString();
    QVERIFY2(time.endsWith(suffix), qPrintable(time));
}

void GatewayServiceTest::perShardMetricsPort_data() {
    QTest::addColumn<QString>("metrics"); // the section's fields
    QTest::addColumn<QString>("shard");   // empty: no --shard
    QTest::addColumn<int>("port");        // -1: refused
    // The shard's index is added to the configured port: 9800 + 3 = 9803. Without a shard, or
    // without per_shard, the port stays as written.
    QTest::newRow("shard 3") << R"("listen": "127.0.0.1:9800", "per_shard": true)"
                             << "3/4" << 9803;
    QTest::newRow("no shard") << R"("listen": "127.0.0.1:9800", "per_shard": true)"
                              << "" << 9800;
    QTest::newRow("not per shard") << R"("listen": "127.0.0.1:9800")"
                                   << "3/4" << 9800;
    QTest::newRow("off") << R"("listen": "127.0.0.1:9800", "per_shard": false)"
                         << "3/4" << 9800;
    // Port 0 means any free port, so no index is added to it.
    QTest::newRow("any port") << R"("listen": "127.0.0.1:0", "per_shard": true)"
                              << "3/4" << 0;
    // 65535 + 1 is no valid port, so this is refused when the shard is placed. The next row, with
    // a number for a bool, is wrong in the file itself.
    QTest::newRow("past 65535") << R"("listen": "127.0.0.1:65535", "per_shard": true)"
                                << "1/2" << -1;
    QTest::newRow("not a bool") << R"("listen": "127.0.0.1:9800", "per_shard": 1)"
                                << "1/2" << -1;
}

void GatewayServiceTest::perShardMetricsPort() {
    QFETCH(QString, metrics);
    QFETCH(QString, shard);
    QFETCH(int, port);
    // Either name of the section; a refusal names the key as the file has it.
    for (const QString& section : {QStringLiteral("metrics"), QStringLiteral("http")}) {
        // Calls the configuration functions directly, without starting a process.
        brimal::gateway::ConfigResult parsed = brimal::gateway::parseConfig(
            configFor(1883, QStringLiteral(R"("%1": {%2},)").arg(section, metrics)),
            QStringLiteral("gw.json"));
        std::optional<brimal::gateway::Shard> which;
        QString error;
        if (!shard.isEmpty())
            which = brimal::gateway::parseShard(shard, &error);
        // placeForShard() runs only on a file that parsed, and changes the port in that
        // configuration in place, which is what the comparison below reads.
        const bool placed = parsed.config && brimal::gateway::placeForShard(*parsed.config, which,
                                                                            "gw.json", &error);
        if (port < 0) {
            QVERIFY(!placed);
            // The reason is in parsed.error when parsing failed and in error when placing did.
            // Either way it must begin with the file and the section in use, such as "gw.json:
            // http.".
            QVERIFY2((parsed.config ? error : parsed.error).startsWith("gw.json: " + section + '.'),
                     qPrintable(parsed.error + error));
            continue;
        }
        QVERIFY2(placed, qPrintable(parsed.error + error));
        QCOMPARE(parsed.config->metrics->port, port);
        // Written back, the file says per_shard as it did, under its name.
        const QByteArray written = brimal::gateway::configToJson(*parsed.config);
        QVERIFY(written.contains('"' + section.toUtf8() + "\": {"));
        const brimal::gateway::ConfigResult again =
            brimal::gateway::parseConfig(written, "gw.json");
        QVERIFY(again.config);
        // Only the rows that ask for per_shard contain "true"; an absent field and an explicit
        // false both have to come back as false.
        QCOMPARE(again.config->metrics->perShard, metrics.contains("true"));
    }
}

// Needs no display, but still provides the application object and event loop that the sockets and
// processes rely on.
QTEST_GUILESS_MAIN(GatewayServiceTest)
#include "gateway_service_test.moc"
