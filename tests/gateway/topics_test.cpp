// Command topics are read by matching the configured module names, so a name
// may hold '/' and a topic of another gateway's module is nobody's here.
#include "gateway/topics.h"

#include <QTest>

using brimal::gateway::CommandTopic;
using brimal::gateway::CommandTopicParser;
using brimal::gateway::Topics;

class TopicsTest : public QObject {
    Q_OBJECT
private slots:
    void commandTopics_data();
    void commandTopics();
    void publishedTopics();
    void fleetRecords();
};

void TopicsTest::commandTopics_data() {
    QTest::addColumn<QString>("topic");
    QTest::addColumn<int>("module"); // -1: no command of ours
    QTest::addColumn<bool>("reboot");
    QTest::addColumn<QString>("input");
    QTest::newRow("reboot") << "plant/door-1/reboot/set" << 0 << true << "";
    QTest::newRow("config") << "plant/door-1/input/2/config/set" << 0 << false << "2";
    QTest::newRow("name with a slash") << "plant/hall-1/door-1/reboot/set" << 1 << true << "";
    QTest::newRow("its config") << "plant/hall-1/door-1/input/0/config/set" << 1 << false << "0";
    QTest::newRow("a name that looks like a topic")
        << "plant/x/input/reboot/set" << 2 << true << "";
    QTest::newRow("input left as written")
        << "plant/door-1/input/07/config/set" << 0 << false << "07";
    QTest::newRow("another gateway's module") << "plant/door-9/reboot/set" << -1 << false << "";
    QTest::newRow("part of a name") << "plant/hall-1/reboot/set" << -1 << false << "";
    QTest::newRow("another prefix") << "other/door-1/reboot/set" << -1 << false << "";
    QTest::newRow("a state topic") << "plant/door-1/input/2" << -1 << false << "";
    QTest::newRow("no input") << "plant/door-1/config/set" << -1 << false << "";
    QTest::newRow("input with a slash") << "plant/door-1/input/1/2/config/set" << -1 << false << "";
}

void TopicsTest::commandTopics() {
    QFETCH(QString, topic);
    QFETCH(int, module);
    QFETCH(bool, reboot);
    QFETCH(QString, input);
    const CommandTopicParser parser("plant", {"door-1", "hall-1/door-1", "x/input"});
    const auto command = parser.parse(topic);
    QCOMPARE(command.has_value(), module >= 0);
    if (!command)
        return;
    QCOMPARE(command->module, module);
    QCOMPARE(command->kind == CommandTopic::Kind::Reboot, reboot);
    QCOMPARE(command->inputText, input);
    QCOMPARE(command->resultTopic, topic.chopped(3) + "result");
}

void TopicsTest::publishedTopics() {
    const Topics topics("plant", "gw-1");
    QCOMPARE(topics.gatewayStatus(), "plant/gateway/gw-1/status");
    const QString module = topics.module("hall-1/door-1");
    QCOMPARE(module, "plant/hall-1/door-1");
    QCOMPARE(Topics::status(module), "plant/hall-1/door-1/status");
    QCOMPARE(Topics::input(module, 3), "plant/hall-1/door-1/input/3");
    QCOMPARE(Topics::event(module), "plant/hall-1/door-1/event");
}

void TopicsTest::fleetRecords() {
    // The fleet's own, under the configured client id whatever the shard.
    const Topics topics("plant", "gw-1", "gw-1-2");
    QCOMPARE(topics.seqRecord("hall-1/door-1"), "plant/gateway/gw-1/seq/hall-1/door-1");
    QCOMPARE(topics.seqRecords(), "plant/gateway/gw-1/seq/#");
    QCOMPARE(topics.commandRecords(), "plant/gateway/gw-1/commands/#");
    QCOMPARE(topics.seqRecordName(topics.seqRecord("hall-1/door-1")), "hall-1/door-1");
    QCOMPARE(topics.commandRecordName(topics.commandRecord("door-1")), "door-1");
    for (const char* other :
         {"plant/gateway/gw-1/commands/door-1", "plant/gateway/gw-1-2/seq/door-1",
          "plant/gateway/gw-1/seqx/door-1", "other/gateway/gw-1/seq/door-1"})
        QVERIFY2(topics.seqRecordName(QString::fromUtf8(other)).isEmpty(), other);
}

QTEST_GUILESS_MAIN(TopicsTest)
#include "topics_test.moc"
