// Which gateway of a fleet watches a module: the same answer on every
// machine, shares that stay even, and little that moves when a gateway is
// added; and the one line a bad --shard gets.
#include "gateway/shard.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <array>

using brimal::gateway::parseShard;
using brimal::gateway::Shard;
using brimal::gateway::shardOf;
using brimal::gateway::shardWeight;

namespace {
constexpr int kNames = 100000;

// Numbered names: alike but for a digit or two, as a plant's are.
QString nameOf(int k) {
    return QStringLiteral("m%1").arg(k);
}
} // namespace

class ShardTest : public QObject {
    Q_OBJECT
private slots:
    void fixedAnswers_data();
    void fixedAnswers();
    void fixedWeights();
    void sharesStayEven();
    void aNewShardTakesOnlyItsShare();
    void parsing_data();
    void parsing();
    void programRefusesABadShard_data();
    void programRefusesABadShard();
};

// Running fleets depend on these: a change of the weights moves modules
// between gateways that were built apart.
void ShardTest::fixedAnswers_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("shard");
    QTest::newRow("alone") << "door-1" << 1 << 1;
    QTest::newRow("door-1 of 12") << "door-1" << 12 << 1;
    QTest::newRow("segments") << "hall-1/door-1" << 12 << 12;
    QTest::newRow("m1 of 3") << "m1" << 3 << 3;
    QTest::newRow("m1 of 12") << "m1" << 12 << 5;
    QTest::newRow("m2 of 12") << "m2" << 12 << 2;
    QTest::newRow("case and underscore") << "Gate_2" << 12 << 2;
    QTest::newRow("three segments") << "hall-2/dock/gate-7" << 12 << 12;
}

void ShardTest::fixedAnswers() {
    QFETCH(QString, name);
    QFETCH(int, count);
    QFETCH(int, shard);
    QCOMPARE(shardOf(name, count), shard);
}

// The arithmetic itself, to the bit.
void ShardTest::fixedWeights() {
    QCOMPARE(shardWeight(QStringLiteral("door-1"), 1), Q_UINT64_C(0xf52679efc08adeab));
    QCOMPARE(shardWeight(QStringLiteral("hall-1/door-1"), 1), Q_UINT64_C(0xd1447799d8857f74));
    QCOMPARE(shardWeight(QStringLiteral("door-1"), 2), Q_UINT64_C(0xb6188f99a09f0802));
}

void ShardTest::sharesStayEven() {
    constexpr int kShards = 12;
    std::array<int, kShards + 1> held{};
    for (int k = 1; k <= kNames; ++k)
        ++held[static_cast<std::size_t>(shardOf(nameOf(k), kShards))];
    QCOMPARE(held[0], 0);
    const double mean = double(kNames) / kShards;
    for (int s = 1; s <= kShards; ++s)
        QVERIFY2(std::abs(held[static_cast<std::size_t>(s)] - mean) <= 0.1 * mean,
                 qPrintable(QStringLiteral("shard %1 holds %2 of %3")
                                .arg(s)
                                .arg(held[static_cast<std::size_t>(s)])
                                .arg(kNames)));
}

void ShardTest::aNewShardTakesOnlyItsShare() {
    int moved = 0;
    for (int k = 1; k <= kNames; ++k) {
        const int before = shardOf(nameOf(k), 12);
        const int after = shardOf(nameOf(k), 13);
        if (before == after)
            continue;
        ++moved;
        QVERIFY2(after == 13, qPrintable(QStringLiteral("%1 went from shard %2 to %3")
                                             .arg(nameOf(k))
                                             .arg(before)
                                             .arg(after)));
    }
    const double share = double(moved) / kNames;
    QVERIFY2(std::abs(share - 1.0 / 13) <= 0.01, qPrintable(QString::number(share)));
}

void ShardTest::parsing_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("index"); // 0: refused
    QTest::addColumn<int>("count");
    QTest::newRow("1/12") << "1/12" << 1 << 12;
    QTest::newRow("12/12") << "12/12" << 12 << 12;
    QTest::newRow("1/1") << "1/1" << 1 << 1;
    QTest::newRow("the most") << "1024/1024" << 1024 << 1024;
    QTest::newRow("0/12") << "0/12" << 0 << 0;
    QTest::newRow("13/12") << "13/12" << 0 << 0;
    QTest::newRow("1/0") << "1/0" << 0 << 0;
    QTest::newRow("too many") << "1/1025" << 0 << 0;
    QTest::newRow("x") << "x" << 0 << 0;
    QTest::newRow("1/") << "1/" << 0 << 0;
    QTest::newRow("/12") << "/12" << 0 << 0;
    QTest::newRow("empty") << "" << 0 << 0;
    QTest::newRow("no slash") << "12" << 0 << 0;
    QTest::newRow("a unit's instance, unescaped") << "1-12" << 0 << 0;
    QTest::newRow("three parts") << "1/2/3" << 0 << 0;
    QTest::newRow("leading zero") << "01/12" << 0 << 0;
    QTest::newRow("sign") << "+1/12" << 0 << 0;
    QTest::newRow("space") << " 1/12" << 0 << 0;
    QTest::newRow("not ASCII digits") << QStringLiteral("\u0661/12") << 0 << 0;
    QTest::newRow("beyond int") << "1/99999999999" << 0 << 0;
}

void ShardTest::parsing() {
    QFETCH(QString, text);
    QFETCH(int, index);
    QFETCH(int, count);
    QString error;
    const std::optional<Shard> shard = parseShard(text, &error);
    if (index == 0) {
        QVERIFY2(!shard, qPrintable(text));
        QVERIFY2(error.startsWith("--shard '" + text + "': "), qPrintable(error));
        QVERIFY(!error.contains(u'\n'));
        return;
    }
    QVERIFY2(shard, qPrintable(error));
    QCOMPARE(shard->index, index);
    QCOMPARE(shard->count, count);
}

void ShardTest::programRefusesABadShard_data() {
    QTest::addColumn<QStringList>("shard");
    QTest::addColumn<QString>("says");
    // A good shard gets as far as the file, whose fault is then the line.
    QTest::newRow("1/12") << QStringList{"--shard", "1/12"} << "gw.json: heartbeat_ms";
    QTest::newRow("0/12") << QStringList{"--shard", "0/12"} << "--shard '0/12': ";
    QTest::newRow("13/12") << QStringList{"--shard", "13/12"} << "--shard '13/12': ";
    QTest::newRow("1/0") << QStringList{"--shard", "1/0"} << "--shard '1/0': ";
    QTest::newRow("x") << QStringList{"--shard", "x"} << "--shard 'x': ";
    QTest::newRow("1/") << QStringList{"--shard", "1/"} << "--shard '1/': ";
    QTest::newRow("missing") << QStringList{"--shard"} << "'--shard'";
}

void ShardTest::programRefusesABadShard() {
    QFETCH(QStringList, shard);
    QFETCH(QString, says);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("gw.json"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(R"({"broker": {"host": "127.0.0.1", "client_id": "gw1", "prefix": "plant"},
                   "heartbeat_ms": 1, "modules": []})");
    file.close();
    QProcess gateway;
    gateway.start(QStringLiteral(BRIMAL_GATEWAY_EXE),
                  QStringList{QStringLiteral("--config"), path} + shard);
    QVERIFY(gateway.waitForFinished(10000));
    QCOMPARE(gateway.exitCode(), 2);
    const QString error = QString::fromUtf8(gateway.readAllStandardError());
    QCOMPARE(error.count(u'\n'), 1);
    QVERIFY2(error.startsWith("brimal-gateway: ") && error.contains(says), qPrintable(error));
}

QTEST_GUILESS_MAIN(ShardTest)
#include "shard_test.moc"
