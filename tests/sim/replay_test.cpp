// brimal-sim --replay: a session recorded with brimal-cli --json watch is
// played back, and a recording of the playback holds the same packets at the
// same offsets; a recorded reset is played as a reset; a bad file names its
// line.
#include "support/plain_socket.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#endif

namespace {

// A simulator on a port the kernel picks.
class Sim {
public:
    explicit Sim(const QStringList& arguments, int modules = 1) {
        p_.start(QStringLiteral(BRIMAL_SIM_EXE),
                 QStringList{"--quiet", "--listen", "127.0.0.1:0"} + arguments);
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && p_.state() != QProcess::NotRunning) {
            p_.waitForReadyRead(50);
            said_ += p_.readAllStandardOutput();
            // The last module's line comes last.
            const auto m =
                QRegularExpression(QStringLiteral("module %1: 127.0.0.1:(\\d+)\n").arg(modules))
                    .match(QString::fromUtf8(said_));
            if (m.hasMatch()) {
                port_ = m.captured(1).toInt();
                break;
            }
        }
    }
    ~Sim() {
        p_.kill();
        p_.waitForFinished();
    }
    [[nodiscard]] int port() const { return port_; }

private:
    QProcess p_;
    QByteArray said_;
    int port_ = 0;
};

struct Line {
    qint64 offsetMs;
    QString hex;
};

// brimal-cli --json watch until `count` packets; the packets with their
// offsets from the connect. Also keeps the lines in `file` when given.
QList<Line> watch(int port, int count, const QString& file = {}) {
    QProcess cli;
    cli.start(QStringLiteral(BRIMAL_CLI_EXE), {"--json", QStringLiteral("127.0.0.1:%1").arg(port),
                                               "watch", "-n", QString::number(count)});
    cli.waitForFinished(60000);
    const QByteArray out = cli.readAllStandardOutput();
    if (!file.isEmpty()) {
        QFile f(file);
        f.open(QIODevice::WriteOnly);
        f.write(out);
    }
    QList<Line> lines;
    QDateTime origin;
    for (const QByteArray& raw : out.split('\n')) {
        const QJsonObject o = QJsonDocument::fromJson(raw).object();
        const QDateTime when = QDateTime::fromString(o["time"].toString(), Qt::ISODateWithMs);
        if (o["event"] == "connected")
            origin = when;
        else if (o["dir"] == "rec")
            lines << Line{origin.msecsTo(when), o["hex"].toString()};
    }
    return lines;
}

QStringList hexes(const QList<Line>& lines) {
    QStringList out;
    for (const Line& l : lines)
        out << l.hex;
    return out;
}

bool timingChecked() {
#ifdef BRIMAL_SANITIZED
    return false; // a sanitizer build is too slow to hold offsets to 20 ms
#else
    return true;
#endif
}

void writeFile(const QString& path, const QByteArray& text) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(text);
}

} // namespace

class ReplayTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase() { QVERIFY(dir_.isValid()); }
    void replayRecordsAsTheOriginal_data();
    void replayRecordsAsTheOriginal();
    void gatewayEventsPlayEveryPacket();
    void recordedResetIsPlayedAsAReset();
    void badFileNamesItsLine_data();
    void badFileNamesItsLine();

private:
    QTemporaryDir dir_;
};

void ReplayTest::replayRecordsAsTheOriginal_data() {
    QTest::addColumn<double>("speed");
    QTest::addColumn<int>("modules");
    QTest::newRow("speed 1") << 1.0 << 1;
    QTest::newRow("speed 10") << 10.0 << 1;
    QTest::newRow("two modules, one file") << 1.0 << 2;
}

// Chatter and a flood recorded, played, recorded again: the same packets, each
// within 20 ms of its (scaled) offset.
void ReplayTest::replayRecordsAsTheOriginal() {
    QFETCH(double, speed);
    QFETCH(int, modules);
    const QString recording = dir_.filePath("original.jsonl");
    constexpr int kPackets = 120; // a flood of 40, then chatter for about a second
    QList<Line> original;
    {
        QStringList inputs;
        for (int n = 0; n < 4; ++n)
            inputs << "--input" << QStringLiteral("%1:0:1:0").arg(n);
        Sim sim(QStringList{"--chatter", "10", "--flood", "40"} + inputs);
        QVERIFY(sim.port() > 0);
        original = watch(sim.port(), kPackets, recording);
    }
    QCOMPARE(original.size(), kPackets);
    // A stall of the shared machine can hold one playback back; a fault in the
    // timing shows in every one, so the offsets are given three tries.
    QString late;
    for (int attempt = 0; attempt < 3; ++attempt) {
        Sim replay({"--replay", recording, "--replay-speed", QString::number(speed), "--modules",
                    QString::number(modules)},
                   modules);
        QVERIFY(replay.port() > 0);
        const QList<Line> played = watch(replay.port(), kPackets);
        QCOMPARE(hexes(played), hexes(original));
        if (!timingChecked())
            return;
        late.clear();
        for (int i = 0; i < played.size() && late.isEmpty(); ++i) {
            const double want = static_cast<double>(original[i].offsetMs) / speed;
            if (std::abs(static_cast<double>(played[i].offsetMs) - want) > 20)
                late = QStringLiteral("packet %1 at %2 ms, recorded at %3 ms")
                           .arg(i)
                           .arg(played[i].offsetMs)
                           .arg(want);
        }
        if (late.isEmpty())
            return;
        qWarning("try %d: %s", attempt + 1, qPrintable(late));
    }
    QFAIL(qPrintable(late));
}

// What mosquitto_sub -v shows of the gateway's events: no connection events
// and no sends, so every packet is played, the first at once.
void ReplayTest::gatewayEventsPlayEveryPacket() {
    const QString path = dir_.filePath("events.txt");
    writeFile(path,
              "plant/door-1/event {\"code\":3,\"dir\":\"rec\",\"fields\":{},\"hex\":\"03 03 00 01 "
              "02\",\"time\":\"2026-12-15T09:03:07.200+01:00\"}\n"
              "plant/door-1/event {\"code\":49,\"dir\":\"rec\",\"fields\":{},\"hex\":\"31 02 "
              "FE\",\"time\":\"2026-12-15T09:03:07.250+01:00\"}\n"
              "{\"code\":49,\"dir\":\"rec\",\"hex\":\"31 02 FF\",\"time\":\"2026-12-15T09:03:07."
              "300+01:00\"}\n");
    Sim replay({"--replay", path});
    QVERIFY(replay.port() > 0);
    QCOMPARE(hexes(watch(replay.port(), 3)),
             (QStringList{"03 03 00 01 02", "31 02 FE", "31 02 FF"}));
}

// A recorded loss with "how": "reset" ends the connection with a reset,
// after the packets before it; the answer to a recorded request is not played.
void ReplayTest::recordedResetIsPlayedAsAReset() {
    const QString path = dir_.filePath("reset.jsonl");
    writeFile(path,
              "{\"event\":\"connected\",\"time\":\"2026-12-15T09:00:00.000Z\"}\n"
              "{\"dir\":\"send\",\"hex\":\"01\",\"time\":\"2026-12-15T09:00:00.010Z\"}\n"
              "{\"dir\":\"rec\",\"hex\":\"01\",\"time\":\"2026-12-15T09:00:00.011Z\"}\n"
              "{\"dir\":\"rec\",\"hex\":\"31 01 FE\",\"time\":\"2026-12-15T09:00:00.020Z\"}\n"
              "{\"event\":\"lost\",\"how\":\"reset\",\"time\":\"2026-12-15T09:00:00.050Z\"}\n");
    Sim replay({"--replay", path});
    QVERIFY(replay.port() > 0);
    using namespace brimal::test;
    const plain::Socket fd = plain::connectToLoopback(static_cast<quint16>(replay.port()));
    QVERIFY(fd >= 0);
    plain::setReceiveTimeout(fd, 10);
    QByteArray got;
    bool reset = false;
    for (;;) {
        char buf[64];
        const qint64 n = plain::receive(fd, buf, sizeof buf);
        if (n > 0) {
            got.append(buf, n);
            continue;
        }
        reset = n < 0 && plain::lastFailureWasReset();
        break;
    }
    plain::close(fd);
    QCOMPARE(got.toHex(' ').toUpper(), QByteArray("31 01 FE"));
    QVERIFY(reset);
}

void ReplayTest::badFileNamesItsLine_data() {
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("path"); // empty: the text, written to a file
    QTest::addColumn<QString>("said"); // after "brimal-sim: "
    const QByteArray good =
        "{\"dir\":\"rec\",\"hex\":\"01\",\"time\":\"2026-12-15T09:00:00.000Z\"}\n";
    const QString file = dir_.filePath("bad.jsonl");
    QTest::newRow("not JSON") << good + "\n" + "hello\n" << QString() << file + ":3: ";
    QTest::newRow("no time") << good + "{\"dir\":\"rec\",\"hex\":\"01\"}\n"
                             << QString() << file + ":2: ";
    QTest::newRow("bad hex") << good + good + QByteArray(good).replace("\"01\"", "\"0G\"")
                             << QString() << file + ":3: ";
    QTest::newRow("bad dir")
        << QByteArray("{\"dir\":\"up\",\"hex\":\"01\",\"time\":\"2026-12-15T09:00:00.000Z\"}\n")
        << QString() << file + ":1: ";
    // Well formed, and longer than any recorded packet makes a line: refused
    // for its length, unread.
    QByteArray huge = good;
    huge.replace("\"01\"", "\"" + QByteArray(200000, '1') + "\"");
    QTest::newRow("huge line") << good + huge + good << QString()
                               << file + ":2: longer than 65536 bytes";
    QTest::newRow("longest line") << good + QByteArray(65536, ' ') + "\n" + good + "x\n"
                                  << QString() << file + ":4: ";
#ifndef Q_OS_WIN
    // What is no regular file is refused before it is read: a FIFO without a
    // writer would hold the start up for good, a device would never end.
    QTest::newRow("FIFO") << QByteArray() << dir_.filePath("fifo")
                          << dir_.filePath("fifo") + ": not a regular file";
    for (const char* device : {"/dev/zero", "/dev/urandom", "/dev/null"})
        QTest::newRow(device) << QByteArray() << QString::fromLatin1(device)
                              << QString::fromLatin1(device) + ": not a regular file";
    QTest::newRow("folder") << QByteArray() << dir_.path() << dir_.path() + ": not a regular file";
#endif
}

void ReplayTest::badFileNamesItsLine() {
    QFETCH(QByteArray, text);
    QFETCH(QString, path);
    QFETCH(QString, said);
    if (path.isEmpty()) {
        path = dir_.filePath("bad.jsonl");
        writeFile(path, text);
    }
#ifndef Q_OS_WIN
    if (path.endsWith(QStringLiteral("fifo")) && !QFile::exists(path))
        QVERIFY(::mkfifo(QFile::encodeName(path).constData(), 0600) == 0);
#endif
    QProcess sim;
    sim.start(QStringLiteral(BRIMAL_SIM_EXE), {"--listen", "127.0.0.1:0", "--replay", path});
    QVERIFY(sim.waitForFinished(10000));
    QCOMPARE(sim.exitCode(), 2);
    const QString err = QString::fromUtf8(sim.readAllStandardError());
    QCOMPARE(err.count('\n'), 1);
    QVERIFY2(err.startsWith(QStringLiteral("brimal-sim: ") + said), qPrintable(err));
}

QTEST_GUILESS_MAIN(ReplayTest)
#include "replay_test.moc"
