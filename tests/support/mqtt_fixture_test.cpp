#include "support/mqtt_probe.h"
#include "support/test_broker.h"

#include <QFile>
#include <QTest>

#include <chrono>

using namespace brimal::test;

namespace {

qint64 steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

#define START(broker) QVERIFY2((broker).start(), qPrintable((broker).errorString()))
#define CONNECT(probe, ...)                                                                        \
    QVERIFY2((probe).connect(__VA_ARGS__), qPrintable((probe).errorString()))

class MqttFixtureTest : public QObject {
    Q_OBJECT
private slots:
    void retainedMessageReachesLaterSubscriber();
    void passwordBrokerLetsInItsUserAlone();
    void tlsBrokerIsTrustedThroughItsCaAlone();
    void restartedBrokerKeepsItsPortAndForgetsEverything();
};

void MqttFixtureTest::retainedMessageReachesLaterSubscriber() {
    TestBroker broker;
    START(broker);
    MqttProbe publisher;
    CONNECT(publisher, broker.host(), broker.port());
    QVERIFY(publisher.publish("brimal/m1/state", "online", true));

    MqttProbe subscriber;
    CONNECT(subscriber, broker.host(), broker.port());
    const qint64 subscribedNs = steadyNowNs();
    QVERIFY(subscriber.subscribe("brimal/#"));
    QVERIFY(subscriber.waitForPayload("brimal/m1/state", "online"));
    QVERIFY(publisher.publish("brimal/m1/input/3", "1", false, 0));
    QVERIFY(subscriber.waitForPayload("brimal/m1/input/3", "1"));

    const QList<MqttMessage> got = subscriber.messages();
    QCOMPARE(got.size(), 2);
    QCOMPARE(got[0].topic, "brimal/m1/state");
    QVERIFY(got[0].retained);
    QCOMPARE(got[0].qos, 1);
    // Live traffic is not marked retained, and keeps its QoS.
    QCOMPARE(got[1].topic, "brimal/m1/input/3");
    QVERIFY(!got[1].retained);
    QCOMPARE(got[1].qos, 0);
    QVERIFY(got[0].receivedNs >= subscribedNs);
    QVERIFY(got[1].receivedNs >= got[0].receivedNs);
    QVERIFY(publisher.messages().isEmpty());

    subscriber.clear();
    QVERIFY(subscriber.messages().isEmpty());
    QVERIFY(!subscriber.lastPayload("brimal/m1/state"));
}

void MqttFixtureTest::passwordBrokerLetsInItsUserAlone() {
    TestBroker broker({.username = "gateway", .password = "s3cret"});
    START(broker);
    const ProbeOptions right{.username = "gateway", .password = "s3cret"};

    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port(), right);
    QCOMPARE(probe.connackCode(), 0);
    QVERIFY(probe.publish("brimal/m1/state", "online"));

    MqttProbe intruder;
    QVERIFY(!intruder.connect(broker.host(), broker.port(),
                              {.username = "gateway", .password = "guess"}));
    QCOMPARE(intruder.connackCode(), 5);
    QVERIFY2(intruder.errorString().contains("CONNACK 5: Connection Refused: not authorised"),
             qPrintable(intruder.errorString()));
    QVERIFY(!intruder.connected());
    QVERIFY(!intruder.connect(broker.host(), broker.port()));
    QCOMPARE(intruder.connackCode(), 5);
    // A refused probe is as good as new.
    CONNECT(intruder, broker.host(), broker.port(), right);
}

void MqttFixtureTest::tlsBrokerIsTrustedThroughItsCaAlone() {
    TestBroker broker({.tls = true});
    START(broker);
    QVERIFY(QFile::exists(broker.caFile()));

    MqttProbe probe;
    CONNECT(probe, broker.host(), broker.port(), {.caFile = broker.caFile()});
    QVERIFY(probe.subscribe("brimal/#"));
    QVERIFY(probe.publish("brimal/m1/state", "online"));
    QVERIFY(probe.waitForPayload("brimal/m1/state", "online"));
    // The certificate names the host as well as the address.
    CONNECT(probe, "localhost", broker.port(), {.caFile = broker.caFile()});

    const TestBroker stranger({.tls = true}); // never started: its CA alone
    QVERIFY(!probe.connect(broker.host(), broker.port(), {.caFile = stranger.caFile()}));
    QVERIFY2(probe.errorString().contains("MOSQ_ERR_TLS"), qPrintable(probe.errorString()));
    // Plain MQTT gets no answer from a TLS listener.
    QVERIFY(!probe.connect(broker.host(), broker.port()));
    QCOMPARE(probe.connackCode(), -1);
    QVERIFY2(probe.errorString().contains("before a CONNACK"), qPrintable(probe.errorString()));
}

void MqttFixtureTest::restartedBrokerKeepsItsPortAndForgetsEverything() {
    TestBroker broker;
    START(broker);
    const quint16 port = broker.port();
    MqttProbe probe;
    CONNECT(probe, broker.host(), port);
    QVERIFY(probe.subscribe("brimal/#"));
    QVERIFY(probe.publish("brimal/m1/state", "online", true));
    QVERIFY(probe.waitForPayload("brimal/m1/state", "online"));

    QVERIFY2(broker.restart(), qPrintable(broker.errorString()));
    QCOMPARE(broker.port(), port);
    QTRY_VERIFY(!probe.connected());
    probe.clear();
    CONNECT(probe, broker.host(), port);
    // Subscribed again by connect(). A retained message would arrive right
    // after the SUBACK, before the marker: none came, the broker kept nothing.
    QVERIFY(probe.publish("brimal/marker", "1"));
    QVERIFY(probe.waitForPayload("brimal/marker", "1"));
    QCOMPARE(probe.messages().size(), 1);

    broker.kill();
    QVERIFY(!broker.running());
    QTRY_VERIFY(!probe.connected());
    QVERIFY(!probe.connect(broker.host(), port));
    QVERIFY2(probe.errorString().contains("Connection refused"), qPrintable(probe.errorString()));
    START(broker);
    QCOMPARE(broker.port(), port);
    CONNECT(probe, broker.host(), port);
    QVERIFY2(broker.log().contains("mosquitto version"), qPrintable(broker.log()));
}

QTEST_GUILESS_MAIN(MqttFixtureTest)
#include "mqtt_fixture_test.moc"
