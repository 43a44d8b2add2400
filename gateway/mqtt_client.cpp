#include "gateway/mqtt_client.h"

#include "gateway/descriptor_reserve.h"
#include "io/epoll_dispatcher.h"
#include "link/name_resolver.h"

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h> // explicit_bzero
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace brimal::gateway {

namespace {
void initialiseLibraryOnce() {
    static const bool initialised = [] {
        mosquitto_lib_init();
        return true;
    }();
    (void)initialised;
}

constexpr int kTickMs = 1000;
const QString kStoppedAnswering = QStringLiteral("the broker stopped answering");
} // namespace

MqttClient::MqttClient(Settings settings, QObject* parent)
    : QObject(parent), settings_(std::move(settings)) {
    brokers_.push_back({settings_.host, settings_.port});
    for (const Address& standby : std::as_const(settings_.standbys))
        brokers_.push_back(standby);
    initialiseLibraryOnce();
    clock_.start();
    tick_.setInterval(kTickMs);
    connect(&tick_, &QTimer::timeout, this, &MqttClient::onTick);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &MqttClient::resolve);
    stopBound_.setSingleShot(true);
    connect(&stopBound_, &QTimer::timeout, this, [this] {
        if (client_ && state_ == State::Connected)
            mosquitto_disconnect(client_);
        lost({});
    });
    // What one turn of the event loop publishes leaves together at its end.
    if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance(thread())) {
        connect(loop, &QAbstractEventDispatcher::awake, this, &MqttClient::sendHeld);
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, &MqttClient::sendHeld);
    }
}

// Publishing many messages in one turn (a report's state and event, or many
// modules' at once) would hand each to TCP as a segment of its own; corked,
// the kernel sends them as few full segments when the turn ends.
void MqttClient::holdSends() {
    if (corked_ || !client_)
        return;
    const int fd = mosquitto_socket(client_);
    const int on = 1;
    corked_ = fd >= 0 && ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0;
}

void MqttClient::sendHeld() {
    if (!corked_)
        return;
    corked_ = false;
    const int fd = client_ ? mosquitto_socket(client_) : -1;
    const int off = 0;
    if (fd >= 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &off, sizeof off);
}

MqttClient::~MqttClient() {
    readNotifier_.reset();
    writeNotifier_.reset();
    if (watchedFd_ >= 0)
        ::close(watchedFd_);
    if (client_)
        mosquitto_destroy(client_);
    destroyDoomed();
    if (tls_)
        SSL_CTX_free(tls_);
    if (settings_.password)
        ::explicit_bzero(settings_.password->data(),
                         static_cast<std::size_t>(settings_.password->size()));
}

bool MqttClient::prepare(QString* error) {
    if (settings_.caFile.isEmpty())
        return true;
    // Our own TLS context: the broker's certificate must chain to the CA and
    // name the host as configured, even though libmosquitto is handed the
    // address that our own resolver found.
    tls_ = SSL_CTX_new(TLS_client_method());
    if (!tls_ || SSL_CTX_set_min_proto_version(tls_, TLS1_2_VERSION) != 1) {
        *error = QStringLiteral("cannot set up TLS");
        return false;
    }
    if (SSL_CTX_load_verify_locations(tls_, settings_.caFile.toLocal8Bit().constData(), nullptr) !=
        1) {
        *error = QStringLiteral("%1: not a readable CA certificate file").arg(settings_.caFile);
        return false;
    }
    SSL_CTX_set_verify(tls_, SSL_VERIFY_PEER, nullptr);
    for (const Address& broker : brokers_)
        if (!verifyAgainst(broker.host)) {
            *error =
                QStringLiteral("cannot check the broker's certificate against %1").arg(broker.host);
            return false;
        }
    return verifyAgainst(current().host);
}

bool MqttClient::verifyAgainst(const QString& name) {
    X509_VERIFY_PARAM* verify = SSL_CTX_get0_param(tls_);
    const QByteArray host = name.toUtf8();
    const bool literal = !QHostAddress(name).isNull();
    const int set = literal ? X509_VERIFY_PARAM_set1_ip_asc(verify, host.constData())
                            : X509_VERIFY_PARAM_set1_host(verify, host.constData(),
                                                          static_cast<size_t>(host.size()));
    return set == 1;
}

QString MqttClient::spelled(const Address& a) {
    return (a.host.contains(u':') ? u'[' + a.host + u']' : a.host) + u':' + QString::number(a.port);
}

QString MqttClient::address() const {
    return spelled(current());
}

bool MqttClient::nextBroker() {
    current_ = (current_ + 1) % static_cast<int>(brokers_.size());
    // Each connection is checked against the name it was made to.
    if (tls_)
        verifyAgainst(current().host);
    return current_ == 0;
}

void MqttClient::start() {
    if (state_ != State::Idle)
        return;
    resolve();
}

void MqttClient::resolve() {
    if (stopping_)
        return;
    state_ = State::Resolving;
    if (!resolver_)
        resolver_ = new link::NameResolver(this);
    resolver_->lookupAddresses(current().host,
                               [this](const QList<QHostAddress>& found, const QString& error) {
                                   addressesFound(found, error);
                               });
}

void MqttClient::addressesFound(const QList<QHostAddress>& addresses, const QString& error) {
    if (state_ != State::Resolving)
        return;
    if (addresses.isEmpty()) {
        retryLater(QStringLiteral("cannot look up %1: %2").arg(current().host, error));
        return;
    }
    candidates_ = addresses;
    connectTo(candidates_.takeFirst());
}

void MqttClient::connectTo(const QHostAddress& address) {
    state_ = State::Connecting;
    refusal_.clear();
    attemptStarted_ = clock_.elapsed();
    writeHeld_ = false;
    // A fresh client per attempt: nothing of an earlier session survives into
    // this one, so the window's count of unacknowledged publishes is exact.
    client_ = mosquitto_new(settings_.clientId.toUtf8().constData(), true, this);
    if (!client_) {
        retryLater(QStringLiteral("out of memory"));
        return;
    }
    mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(client_, 0); // the window bounds them
    mosquitto_connect_callback_set(client_, &MqttClient::onConnect);
    mosquitto_disconnect_callback_set(client_, &MqttClient::onDisconnect);
    mosquitto_publish_callback_set(client_, &MqttClient::onPublish);
    mosquitto_message_callback_set(client_, &MqttClient::onMessage);
    mosquitto_subscribe_callback_set(client_, &MqttClient::onSubscribe);
    if (!settings_.username.isEmpty()) {
        const QByteArray user = settings_.username.toUtf8();
        mosquitto_username_pw_set(client_, user.constData(),
                                  settings_.password ? settings_.password->constData() : nullptr);
    }
    if (!settings_.willTopic.isEmpty())
        mosquitto_will_set(client_, settings_.willTopic.toUtf8().constData(),
                           static_cast<int>(settings_.willPayload.size()),
                           settings_.willPayload.constData(), 1, true);
    if (tls_) {
        mosquitto_void_option(client_, MOSQ_OPT_SSL_CTX, tls_);
        mosquitto_int_option(client_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    }
    errno = 0;
    // The broker's socket and its copy below may take descriptors held in
    // reserve: modules that took every other one must not keep the gateway
    // from its broker.
    const DescriptorReserve::Borrow reserve(2);
    const int rc = mosquitto_connect_async(client_, address.toString().toUtf8().constData(),
                                           current().port, settings_.keepAliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        lost(failureText(rc));
        return;
    }
    // libmosquitto closes its socket before it tells of the end, with our
    // watches still on it: they watch a descriptor of our own for the same
    // socket instead, which stays open until they are gone (dropClient).
    watchedFd_ = ::fcntl(mosquitto_socket(client_), F_DUPFD_CLOEXEC, 0);
    if (watchedFd_ < 0) {
        lost(QString::fromLocal8Bit(std::strerror(errno)));
        return;
    }
    readNotifier_ = std::make_unique<QSocketNotifier>(watchedFd_, QSocketNotifier::Read);
    connect(readNotifier_.get(), &QSocketNotifier::activated, this, &MqttClient::onReadable);
    writeNotifier_ = std::make_unique<QSocketNotifier>(watchedFd_, QSocketNotifier::Write);
    connect(writeNotifier_.get(), &QSocketNotifier::activated, this, &MqttClient::onWritable);
    updateWriteInterest();
    tick_.start();
}

void MqttClient::updateWriteInterest() {
    if (client_ && writeNotifier_)
        writeNotifier_->setEnabled(!writeHeld_ && mosquitto_want_write(client_));
}

void MqttClient::onReadable() {
    if (!client_)
        return;
    writeHeld_ = false;
    lastHeard_ = clock_.elapsed();
    // What a turn's publishes brought back, in one turn: their
    // acknowledgements arrive together. libmosquitto reads a packet a call
    // at best (it stops early when a callback leaves errno at EAGAIN, as its
    // own wake-up write does on every publish), so the loop is ours. Each
    // acknowledgement costs libmosquitto a walk over every publish under
    // way, so under a flood, with the window full, a turn takes a batch and
    // leaves the rest to the next, and reading the modules keeps its share;
    // that next turn comes at once.
    for (int packets = 1; client_; ++packets) {
        errno = 0;
        check(mosquitto_loop_read(client_, 1));
        int waiting = 0;
        if (!client_ || ::ioctl(mosquitto_socket(client_), FIONREAD, &waiting) != 0 || waiting <= 0)
            break;
        if (packets == kReadBatch) {
            if (auto* loop =
                    qobject_cast<io::EpollDispatcher*>(QAbstractEventDispatcher::instance()))
                loop->skipRest();
            break;
        }
    }
}

void MqttClient::onWritable() {
    if (!client_)
        return;
    if (tls_ && state_ == State::Connecting) {
        // libmosquitto's own loop carries a TLS handshake on when the socket
        // turns writable; mosquitto_loop_write does not, mosquitto_loop_read
        // does. Then the CONNECT goes, once the handshake is through.
        check(mosquitto_loop_read(client_, 1));
        if (!client_)
            return;
        check(mosquitto_loop_write(client_, 1));
        if (!client_)
            return;
        // Until the broker answers, writability tells nothing new (libmosquitto
        // keeps asking for it while the handshake waits), so the write
        // notifier rests until the next read.
        writeHeld_ = true;
        updateWriteInterest();
        return;
    }
    check(mosquitto_loop_write(client_, 1));
}

void MqttClient::onTick() {
    if (!client_)
        return;
    if (state_ == State::Connecting &&
        clock_.elapsed() - attemptStarted_ > settings_.connectTimeoutMs) {
        lost(QStringLiteral("no answer within %1 ms").arg(settings_.connectTimeoutMs));
        return;
    }
    if (state_ == State::Connected &&
        clock_.elapsed() - lastHeard_ > silenceLimitMs(settings_.keepAliveS) &&
        !waitingToBeRead()) {
        lost(kStoppedAnswering);
        return;
    }
    check(mosquitto_loop_misc(client_));
}

// Bytes the event loop has not come round to reading are no silence.
bool MqttClient::waitingToBeRead() const {
    pollfd socket{mosquitto_socket(client_), POLLIN, 0};
    return ::poll(&socket, 1, 0) > 0 && (socket.revents & POLLIN) != 0;
}

void MqttClient::check(int rc) {
    const int savedErrno = errno;
    if (!client_)
        return; // a callback has already ended it
    if (rc == MOSQ_ERR_SUCCESS) {
        updateWriteInterest();
        return;
    }
    errno = savedErrno;
    lost(failureText(rc));
}

QString MqttClient::failureText(int rc) const {
    if (!refusal_.isEmpty())
        return refusal_;
    if (rc == MOSQ_ERR_ERRNO)
        return QString::fromLocal8Bit(std::strerror(errno));
    if (rc == MOSQ_ERR_KEEPALIVE) // "Unknown error." in libmosquitto's own words
        return state_ == State::Connecting
                   ? QStringLiteral("the broker took the connection but did not answer it")
                   : kStoppedAnswering;
    if (rc == MOSQ_ERR_TLS)
        return QStringLiteral("TLS handshake failed (is the broker's certificate signed by the CA "
                              "and made out to %1?)")
            .arg(current().host);
    return QString::fromUtf8(mosquitto_strerror(rc));
}

void MqttClient::lost(const QString& reason) {
    if (!client_)
        return;
    const bool wasConnected = state_ == State::Connected;
    dropClient();
    tick_.stop();
    if (stopping_) {
        state_ = State::Stopped;
        stopBound_.stop();
        emit stopped();
        return;
    }
    if (wasConnected) {
        const bool stable = clock_.elapsed() - sessionStarted_ >= kStableMs;
        briefSessions_ = stable || reason == kStoppedAnswering ? 0 : briefSessions_ + 1;
        QString why = reason.isEmpty() ? QStringLiteral("closed by the broker") : reason;
        if (briefSessions_ >= kBriefSessionsSaid)
            why = (why.endsWith(u'.') ? why.chopped(1) : why) +
                  QStringLiteral("; the broker has ended %1 sessions in a row within %2 s of their "
                                 "start: is another gateway using client id %3?")
                      .arg(briefSessions_)
                      .arg(kStableMs / 1000)
                      .arg(settings_.clientId);
        emit disconnected(why);
        if (brokers_.size() > 1) {
            // The next broker at once; back to this one only when that fails.
            failedInRound_ = 1;
            nextBroker();
            state_ = State::Idle;
            candidates_.clear();
            retry_.start(0);
            return;
        }
        // A session that lasted comes back at once; one that the broker ends
        // again and again (another client with our id, a connection limit)
        // backs off like a refusal, so that everything is not sent again and
        // again in a tight loop.
        if (stable) {
            backoff_.reset();
            state_ = State::Resolving;
            retry_.start(0);
            return;
        }
        state_ = State::Idle;
        candidates_.clear();
        retry_.start(backoff_.next());
        return;
    }
    if (!candidates_.isEmpty() && refusal_.isEmpty()) {
        connectTo(candidates_.takeFirst());
        return;
    }
    retryLater(reason);
}

void MqttClient::retryLater(const QString& text) {
    // libmosquitto's texts end in a full stop; more follows here.
    const QString reason = text.endsWith(u'.') ? text.chopped(1) : text;
    state_ = State::Idle;
    candidates_.clear();
    if (brokers_.size() > 1) {
        // Told while address() is still the broker that failed.
        const Address& next = brokers_[static_cast<std::size_t>(current_ + 1) % brokers_.size()];
        const QString at = spelled(next);
        // Every broker of the list once at once, then a back-off before the next round.
        if (++failedInRound_ < static_cast<int>(brokers_.size())) {
            emit attemptFailed(QStringLiteral("%1; trying %2").arg(reason, at));
            nextBroker();
            retry_.start(0);
            return;
        }
        failedInRound_ = 0;
        const int delay = backoff_.next();
        emit attemptFailed(
            QStringLiteral("%1; next try in %2 ms at %3").arg(reason).arg(delay).arg(at));
        nextBroker();
        retry_.start(delay);
        return;
    }
    const int delay = backoff_.next();
    emit attemptFailed(QStringLiteral("%1; next try in %2 ms").arg(reason).arg(delay));
    retry_.start(delay);
}

void MqttClient::dropClient() {
    corked_ = false;
    inFlight_.clear();
    inFlightBytes_ = 0;
    // The notifiers go before the socket closes; one of them may be the sender
    // of the signal being handled now.
    if (readNotifier_) {
        readNotifier_->setEnabled(false);
        readNotifier_.release()->deleteLater();
    }
    if (writeNotifier_) {
        writeNotifier_->setEnabled(false);
        writeNotifier_.release()->deleteLater();
    }
    if (watchedFd_ >= 0)
        ::close(std::exchange(watchedFd_, -1));
    // What the session borrowed goes back to the reserve before modules that
    // wait for a descriptor take it: otherwise each new session would leave
    // the reserve smaller, down to none for the HTTP endpoint.
    DescriptorReserve::instance().refill();
    // Never destroyed inside one of its own calls: libmosquitto still uses
    // the client after its disconnect callback returns.
    doomed_.push_back(std::exchange(client_, nullptr));
    QTimer::singleShot(0, this, &MqttClient::destroyDoomed);
}

void MqttClient::destroyDoomed() {
    for (mosquitto* client : doomed_)
        mosquitto_destroy(client);
    doomed_.clear();
    DescriptorReserve::instance().refill();
}

bool MqttClient::publish(const QString& topic, const QByteArray& payload, bool retain,
                         Window window, int* sent) {
    const qsizetype bytes = cost(topic, payload);
    if (!isConnected() || (window == Window::Respected &&
                           (inFlight_.size() >= kWindow ||
                            (inFlightBytes_ > 0 && inFlightBytes_ + bytes > kWindowBytes))))
        return false;
    int mid = 0;
    holdSends();
    const int rc =
        mosquitto_publish(client_, &mid, topic.toUtf8().constData(),
                          static_cast<int>(payload.size()), payload.constData(), 1, retain);
    if (rc != MOSQ_ERR_SUCCESS) {
        check(rc);
        return false;
    }
    inFlight_.insert(mid, bytes);
    inFlightBytes_ += bytes;
    if (sent)
        *sent = mid;
    updateWriteInterest();
    return true;
}

bool MqttClient::subscribe(const QString& pattern) {
    if (!subscriptions_.contains(pattern))
        subscriptions_.append(pattern);
    if (!isConnected())
        return true; // made when the session comes up
    sendSubscribe(pattern);
    updateWriteInterest();
    return isConnected();
}

void MqttClient::sendSubscribe(const QString& pattern) {
    int mid = 0;
    const int rc = mosquitto_subscribe(client_, &mid, pattern.toUtf8().constData(), 1);
    if (rc != MOSQ_ERR_SUCCESS) {
        check(rc);
        return;
    }
    subscribing_.insert(mid, pattern);
}

void MqttClient::onSubscribe(mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* me = static_cast<MqttClient*>(self);
    const QString pattern = me->subscribing_.take(mid);
    // One pattern a SUBSCRIBE: 0x80 is the broker's refusal.
    if (count < 1 || granted[0] != 0x80 || !me->client_)
        return;
    // Without it the gateway would never hear what it subscribed for; a new
    // session asks again (backing off, as it would after a short session).
    me->lost(QStringLiteral("the broker refused the subscription to %1").arg(pattern));
}

void MqttClient::stop(int boundMs) {
    if (stopping_)
        return;
    stopping_ = true;
    retry_.stop();
    if (state_ != State::Connected) {
        if (client_) {
            dropClient();
            tick_.stop();
        }
        state_ = State::Stopped;
        QTimer::singleShot(0, this, &MqttClient::stopped);
        return;
    }
    stopBound_.start(boundMs);
    if (inFlight_.isEmpty()) {
        check(mosquitto_disconnect(client_));
    }
}

void MqttClient::onConnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttClient*>(self);
    if (rc != 0) {
        me->refusal_ = QStringLiteral("the broker refused the connection: %1")
                           .arg(QString::fromUtf8(mosquitto_connack_string(rc)));
        return; // the disconnect follows
    }
    me->state_ = State::Connected;
    me->sessionStarted_ = me->clock_.elapsed();
    me->lastHeard_ = me->sessionStarted_;
    me->writeHeld_ = false;
    me->candidates_.clear();
    me->failedInRound_ = 0;
    if (me->lastSessionAt_ >= 0 && me->lastSessionAt_ != me->current_)
        ++me->failovers_;
    me->lastSessionAt_ = me->current_;
    me->subscribing_.clear();
    for (const QString& pattern : std::as_const(me->subscriptions_))
        me->sendSubscribe(pattern);
    emit me->connected();
}

void MqttClient::onDisconnect(mosquitto*, void* self, int rc) {
    auto* me = static_cast<MqttClient*>(self);
    me->lost(rc == 0 ? QString() : me->failureText(rc));
}

void MqttClient::onPublish(mosquitto*, void* self, int mid) {
    auto* me = static_cast<MqttClient*>(self);
    const auto it = me->inFlight_.constFind(mid);
    if (it == me->inFlight_.cend())
        return;
    me->inFlightBytes_ -= it.value();
    me->inFlight_.erase(it);
    ++me->acknowledged_;
    emit me->delivered(mid);
    if (me->stopping_) {
        if (me->inFlight_.isEmpty() && me->client_)
            mosquitto_disconnect(me->client_);
        return;
    }
    emit me->acknowledged();
}

void MqttClient::onMessage(mosquitto*, void* self, const mosquitto_message* message) {
    auto* me = static_cast<MqttClient*>(self);
    const QString topic = QString::fromUtf8(message->topic);
    qsizetype length = message->payloadlen;
    if (me->settings_.maxIncomingPayload > 0 && !me->settings_.wholeTopics.contains(topic))
        length = std::min(length, me->settings_.maxIncomingPayload + 1);
    emit me->messageReceived(topic, QByteArray(static_cast<const char*>(message->payload), length),
                             message->retain);
}

} // namespace brimal::gateway
