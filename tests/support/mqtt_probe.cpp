#include "support/mqtt_probe.h"

#include <QDeadlineTimer>
#include <QTest>

#include <mosquitto.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

namespace brimal::test {

namespace {

constexpr int keepaliveSeconds = 60;
// How long a DISCONNECT may take before the probe drops the connection.
constexpr int disconnectTimeoutMs = 1000;
constexpr int refusedQos = 0x80; // SUBACK's failure code

QString errorName(int rc) {
    switch (rc) {
    case MOSQ_ERR_SUCCESS:
        return "MOSQ_ERR_SUCCESS";
    case MOSQ_ERR_NOMEM:
        return "MOSQ_ERR_NOMEM";
    case MOSQ_ERR_PROTOCOL:
        return "MOSQ_ERR_PROTOCOL";
    case MOSQ_ERR_INVAL:
        return "MOSQ_ERR_INVAL";
    case MOSQ_ERR_NO_CONN:
        return "MOSQ_ERR_NO_CONN";
    case MOSQ_ERR_CONN_REFUSED:
        return "MOSQ_ERR_CONN_REFUSED";
    case MOSQ_ERR_CONN_LOST:
        return "MOSQ_ERR_CONN_LOST";
    case MOSQ_ERR_TLS:
        return "MOSQ_ERR_TLS";
    case MOSQ_ERR_NOT_SUPPORTED:
        return "MOSQ_ERR_NOT_SUPPORTED";
    case MOSQ_ERR_AUTH:
        return "MOSQ_ERR_AUTH";
    case MOSQ_ERR_ERRNO:
        return "MOSQ_ERR_ERRNO";
    case MOSQ_ERR_EAI:
        return "MOSQ_ERR_EAI";
    case MOSQ_ERR_KEEPALIVE:
        return "MOSQ_ERR_KEEPALIVE";
    default:
        return QStringLiteral("MOSQ_ERR %1").arg(rc);
    }
}

// "MOSQ_ERR_TLS: A TLS error occurred."; for MOSQ_ERR_ERRNO, errno's text.
QString describe(int rc) {
    return errorName(rc) + ": " + QString::fromLocal8Bit(mosquitto_strerror(rc));
}

MqttProbe* probe(void* self) {
    return static_cast<MqttProbe*>(self);
}

} // namespace

MqttProbe::MqttProbe() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { mosquitto_lib_init(); });
}

MqttProbe::~MqttProbe() {
    release();
}

bool MqttProbe::connect(const QString& host, quint16 port, const ProbeOptions& options,
                        int timeoutMs) {
    release();
    {
        const std::lock_guard lock(mutex_);
        state_ = State::Connecting;
        connack_ = -1;
        loopEnded_ = false;
        error_.clear();
        libraryErrors_.clear();
        acknowledged_.clear();
        subscribeAnswers_.clear();
    }
    const QByteArray id = options.persistentId.toUtf8();
    client_ = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), id.isEmpty(), this);
    if (!client_)
        return failWith("mosquitto_new: " + QString::fromLocal8Bit(strerror(errno)));
    mosquitto_connect_callback_set(client_, &MqttProbe::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttProbe::onDisconnect);
    mosquitto_message_callback_set(client_, &MqttProbe::onMessage);
    mosquitto_publish_callback_set(client_, &MqttProbe::onPublish);
    mosquitto_subscribe_callback_set(client_, &MqttProbe::onSubscribe);
    mosquitto_log_callback_set(client_, &MqttProbe::onLog);
    // Publishing and subscribing happen on this thread, the network loop on another.
    mosquitto_threaded_set(client_, true);

    int rc = MOSQ_ERR_SUCCESS;
    if (!options.username.isEmpty()) {
        const QByteArray password = options.password.toUtf8();
        rc = mosquitto_username_pw_set(client_, options.username.toUtf8().constData(),
                                       options.password.isNull() ? nullptr : password.constData());
        if (rc != MOSQ_ERR_SUCCESS)
            return failWith("mosquitto_username_pw_set: " + describe(rc));
    }
    if (!options.caFile.isEmpty()) {
        rc = mosquitto_tls_set(client_, options.caFile.toLocal8Bit().constData(), nullptr, nullptr,
                               nullptr, nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return failWith("mosquitto_tls_set: " + describe(rc));
    }
    // Blocking: the TCP connection and TLS handshake fail here, with their
    // reason; the CONNACK comes to the network thread.
    rc = mosquitto_connect(client_, host.toUtf8().constData(), port, keepaliveSeconds);
    if (rc != MOSQ_ERR_SUCCESS)
        return failWith(
            QStringLiteral("connecting to %1:%2: %3").arg(host).arg(port).arg(describe(rc)));
    loop_ = std::thread(&MqttProbe::runLoop, this);

    const bool answered = waitUntil(
        [this] {
            const std::lock_guard lock(mutex_);
            return state_ != State::Connecting;
        },
        timeoutMs);
    if (!answered)
        return failWith(QStringLiteral("no CONNACK from %1:%2 within %3 ms")
                            .arg(host)
                            .arg(port)
                            .arg(timeoutMs));
    if (!connected())
        return false;
    for (qsizetype i = 0; i < subscriptions_.size(); ++i) {
        if (!sendSubscribe(subscriptions_[i], subscriptionQos_[i], timeoutMs))
            return false;
    }
    return true;
}

void MqttProbe::disconnect() {
    release();
}

void MqttProbe::runLoop() {
    // Unlike mosquitto_loop_start(), this sees the loop end, and why: a TLS
    // handshake that fails on the network thread ends it without a callback.
    const int rc = mosquitto_loop_forever(client_, -1, 1);
    const std::lock_guard lock(mutex_);
    loopEnded_ = true;
    if (state_ == State::Connecting) {
        state_ = State::Failed;
        error_ = "the connection ended before a CONNACK: " + describe(rc);
    } else if (state_ == State::Connected) {
        state_ = State::Idle;
        error_ = "connection lost: " + describe(rc);
    }
}

void MqttProbe::release() {
    if (client_) {
        if (loop_.joinable()) {
            // The loop ends once the DISCONNECT is out, or once the
            // connection is gone: it never reconnects by itself.
            // No Qt events here: this runs in the destructor too.
            mosquitto_disconnect(client_);
            const QDeadlineTimer deadline(disconnectTimeoutMs);
            while (!loopEnded() && !deadline.hasExpired())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!loopEnded())
                ::shutdown(mosquitto_socket(client_), SHUT_RDWR);
            loop_.join();
        }
        mosquitto_destroy(client_);
        client_ = nullptr;
    }
    const std::lock_guard lock(mutex_);
    if (state_ != State::Failed)
        state_ = State::Idle;
}

bool MqttProbe::loopEnded() const {
    const std::lock_guard lock(mutex_);
    return loopEnded_;
}

bool MqttProbe::connected() const {
    const std::lock_guard lock(mutex_);
    return state_ == State::Connected;
}

QString MqttProbe::errorString() const {
    const std::lock_guard lock(mutex_);
    if (libraryErrors_.isEmpty())
        return error_;
    return error_ + "\nlibmosquitto: " + libraryErrors_.join("\nlibmosquitto: ");
}

int MqttProbe::connackCode() const {
    const std::lock_guard lock(mutex_);
    return connack_;
}

bool MqttProbe::subscribe(const QString& pattern, int qos, int timeoutMs) {
    if (!sendSubscribe(pattern, qos, timeoutMs))
        return false;
    if (!subscriptions_.contains(pattern)) {
        subscriptions_.append(pattern);
        subscriptionQos_.append(qos);
    }
    return true;
}

bool MqttProbe::sendSubscribe(const QString& pattern, int qos, int timeoutMs) {
    if (!connected())
        return failWith("subscribing to " + pattern + ": not connected");
    int mid = 0;
    const int rc = mosquitto_subscribe(client_, &mid, pattern.toUtf8().constData(), qos);
    if (rc != MOSQ_ERR_SUCCESS)
        return failWith("subscribing to " + pattern + ": " + describe(rc));
    int granted = refusedQos;
    const bool answered = waitUntil(
        [&] {
            const std::lock_guard lock(mutex_);
            if (!subscribeAnswers_.contains(mid))
                return state_ != State::Connected;
            granted = subscribeAnswers_.take(mid);
            return true;
        },
        timeoutMs);
    if (!answered)
        return failWith(
            QStringLiteral("no SUBACK for %1 within %2 ms").arg(pattern).arg(timeoutMs));
    if (granted == refusedQos)
        return failWith("the broker refused the subscription to " + pattern);
    return true;
}

bool MqttProbe::publish(const QString& topic, const QByteArray& payload, bool retain, int qos,
                        int timeoutMs) {
    if (!connected())
        return failWith("publishing to " + topic + ": not connected");
    int mid = 0;
    const int rc =
        mosquitto_publish(client_, &mid, topic.toUtf8().constData(),
                          static_cast<int>(payload.size()), payload.constData(), qos, retain);
    if (rc != MOSQ_ERR_SUCCESS)
        return failWith("publishing to " + topic + ": " + describe(rc));
    bool handedOver = false;
    const bool ended = waitUntil(
        [&] {
            const std::lock_guard lock(mutex_);
            handedOver = acknowledged_.remove(mid);
            return handedOver || state_ != State::Connected;
        },
        timeoutMs);
    if (!handedOver)
        return failWith(ended ? "publishing to " + topic + ": the connection ended"
                              : QStringLiteral("publishing to %1: not handed over within %2 ms")
                                    .arg(topic)
                                    .arg(timeoutMs));
    return true;
}

QList<MqttMessage> MqttProbe::messages() const {
    const std::lock_guard lock(mutex_);
    return messages_;
}

QList<MqttMessage> MqttProbe::messages(const QString& topic) const {
    QList<MqttMessage> found;
    const std::lock_guard lock(mutex_);
    for (const MqttMessage& m : messages_)
        if (m.topic == topic)
            found.append(m);
    return found;
}

std::optional<QByteArray> MqttProbe::lastPayload(const QString& topic) const {
    const std::lock_guard lock(mutex_);
    for (auto m = messages_.crbegin(); m != messages_.crend(); ++m)
        if (m->topic == topic)
            return m->payload;
    return std::nullopt;
}

void MqttProbe::clear() {
    const std::lock_guard lock(mutex_);
    messages_.clear();
}

bool MqttProbe::waitFor(const std::function<bool(const QList<MqttMessage>&)>& done,
                        int timeoutMs) const {
    // The condition sees a copy: it may call back into the probe.
    return waitUntil([&] { return done(messages()); }, timeoutMs);
}

bool MqttProbe::waitForPayload(const QString& topic, const QByteArray& payload,
                               int timeoutMs) const {
    return waitUntil([&] { return lastPayload(topic) == payload; }, timeoutMs);
}

bool waitUntil(const std::function<bool()>& done, int timeoutMs) {
    const QDeadlineTimer deadline(timeoutMs);
    for (;;) {
        if (done())
            return true;
        if (deadline.hasExpired())
            return false;
        QTest::qWait(2);
    }
}

bool MqttProbe::failWith(const QString& why) {
    const std::lock_guard lock(mutex_);
    if (state_ == State::Connecting)
        state_ = State::Failed;
    error_ = why;
    return false;
}

// The callbacks run on libmosquitto's network thread.

void MqttProbe::onConnect(mosquitto* client, void* self, int rc) {
    {
        const std::lock_guard lock(probe(self)->mutex_);
        probe(self)->connack_ = rc;
        if (rc == 0) {
            probe(self)->state_ = State::Connected;
            return;
        }
        probe(self)->state_ = State::Failed;
        probe(self)->error_ =
            QStringLiteral("CONNACK %1: %2").arg(rc).arg(mosquitto_connack_string(rc));
    }
    mosquitto_disconnect(client); // no retries
}

void MqttProbe::onDisconnect(mosquitto* client, void* self, int rc) {
    {
        const std::lock_guard lock(probe(self)->mutex_);
        if (probe(self)->state_ == State::Connecting) {
            probe(self)->state_ = State::Failed;
            probe(self)->error_ = "the connection ended before a CONNACK: " + describe(rc);
        } else if (probe(self)->state_ == State::Connected) {
            probe(self)->state_ = State::Idle;
            if (rc != MOSQ_ERR_SUCCESS)
                probe(self)->error_ = "connection lost: " + describe(rc);
        }
    }
    // libmosquitto would reconnect by itself; a test reconnects with connect().
    mosquitto_disconnect(client);
}

void MqttProbe::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    MqttMessage m;
    m.receivedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now().time_since_epoch())
                       .count();
    m.topic = QString::fromUtf8(message->topic);
    m.payload = QByteArray(static_cast<const char*>(message->payload), message->payloadlen);
    m.retained = message->retain;
    m.qos = message->qos;
    const std::lock_guard lock(probe(self)->mutex_);
    probe(self)->messages_.append(std::move(m));
}

void MqttProbe::onPublish(mosquitto*, void* self, int mid) {
    const std::lock_guard lock(probe(self)->mutex_);
    probe(self)->acknowledged_.insert(mid);
}

void MqttProbe::onLog(mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR)
        return;
    const std::lock_guard lock(probe(self)->mutex_);
    probe(self)->libraryErrors_.append(QString::fromLocal8Bit(text));
}

void MqttProbe::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    const std::lock_guard lock(probe(self)->mutex_);
    probe(self)->subscribeAnswers_.insert(mid, count > 0 ? granted[0] : refusedQos);
}

} // namespace brimal::test
