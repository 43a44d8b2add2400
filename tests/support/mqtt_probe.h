#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>

struct mosquitto;
struct mosquitto_message;

namespace brimal::test {

struct MqttMessage {
    QString topic;
    QByteArray payload;
    bool retained = false;
    int qos = 0;
    // When the probe received it: std::chrono::steady_clock, in nanoseconds.
    qint64 receivedNs = 0;
};

struct ProbeOptions {
    QString username = {}; // empty: anonymous
    QString password = {};
    QString caFile = {}; // non-empty: TLS, trusting this CA alone, the host name checked
    // Non-empty: a session the broker keeps while the probe is away, under
    // this client id, and delivers what came meanwhile at the next connect.
    QString persistentId = {};
};

// Runs the Qt event loop in small steps until `done` holds (true) or
// `timeoutMs` has passed (false).
bool waitUntil(const std::function<bool()>& done, int timeoutMs);

// An MQTT client for tests (MQTT 3.1.1, clean session unless asked, libmosquitto's
// network loop on a thread of the probe's own) that records every message it receives and can
// publish. Every wait keeps the Qt event loop turning, so a program under test may run in the same
// thread. Waits end as soon as their condition holds; the timeout only bounds a failure.
//
//     MqttProbe probe;
//     QVERIFY2(probe.connect(broker.host(), broker.port()), qPrintable(probe.errorString()));
//     QVERIFY(probe.subscribe("brimal/#"));
//     QVERIFY(probe.waitForPayload("brimal/m1/state", "online"));
class MqttProbe {
public:
    MqttProbe();
    ~MqttProbe();
    MqttProbe(const MqttProbe&) = delete;
    MqttProbe& operator=(const MqttProbe&) = delete;

    // Connects and waits for the broker's CONNACK. False when refused or
    // failed, with the reason in errorString() and, when the broker answered,
    // its CONNACK code in connackCode(). A probe already connected first
    // disconnects; the topics it subscribed to before are subscribed again,
    // the messages received stay.
    [[nodiscard]] bool connect(const QString& host, quint16 port, const ProbeOptions& options = {},
                               int timeoutMs = 5000);
    void disconnect();
    // False once the broker has gone, until the next connect().
    [[nodiscard]] bool connected() const;
    [[nodiscard]] QString errorString() const;
    // The last CONNACK's return code (0 accepted, 5 not authorised, ...); -1 if none came.
    [[nodiscard]] int connackCode() const;

    // Waits for the SUBACK; false if the broker refused the subscription.
    [[nodiscard]] bool subscribe(const QString& pattern, int qos = 1, int timeoutMs = 5000);
    // Waits until the message is handed over: written out for QoS 0, PUBACK
    // or PUBCOMP for QoS 1 and 2 (the broker holds it, retained or not).
    [[nodiscard]] bool publish(const QString& topic, const QByteArray& payload, bool retain = false,
                               int qos = 1, int timeoutMs = 5000);

    // Every message received, oldest first.
    [[nodiscard]] QList<MqttMessage> messages() const;
    [[nodiscard]] QList<MqttMessage> messages(const QString& topic) const;
    // The payload of the last message on `topic` (exact topic, no wildcards).
    [[nodiscard]] std::optional<QByteArray> lastPayload(const QString& topic) const;
    void clear();

    // Keeps the Qt event loop turning until `done` holds for the messages
    // received so far (true) or timeoutMs has passed (false).
    [[nodiscard]] bool waitFor(const std::function<bool(const QList<MqttMessage>&)>& done,
                               int timeoutMs = 5000) const;
    // waitFor() the last message on `topic` to carry `payload`.
    [[nodiscard]] bool waitForPayload(const QString& topic, const QByteArray& payload,
                                      int timeoutMs = 5000) const;

private:
    enum class State { Idle, Connecting, Connected, Failed };

    static void onConnect(mosquitto*, void* self, int rc);
    static void onDisconnect(mosquitto*, void* self, int rc);
    static void onMessage(mosquitto*, void* self, const mosquitto_message* message);
    static void onPublish(mosquitto*, void* self, int mid);
    static void onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted);
    static void onLog(mosquitto*, void* self, int level, const char* text);
    void runLoop();
    bool loopEnded() const;

    // Keeps the Qt event loop turning until `done` holds.
    bool sendSubscribe(const QString& pattern, int qos, int timeoutMs);
    bool failWith(const QString& why);
    void release();

    mosquitto* client_ = nullptr;
    std::thread loop_;
    QStringList subscriptions_;
    QList<int> subscriptionQos_;

    mutable std::mutex mutex_; // guards what follows, written by the network thread
    State state_ = State::Idle;
    int connack_ = -1;
    bool loopEnded_ = false;
    QString error_;
    QStringList libraryErrors_; // libmosquitto's own error lines since connect()
    QList<MqttMessage> messages_;
    QSet<int> acknowledged_;           // message ids of publishes handed over
    QHash<int, int> subscribeAnswers_; // message id -> granted QoS (0x80: refused)
};

} // namespace brimal::test
