#include "gateway/module_watch.h"

#include "link/packet_json.h"

#include <QHostAddress>
#include <QRandomGenerator>

namespace brimal::gateway {

namespace {
using namespace brimal::protocol;

constexpr qint64 kReadChunk = 64 * 1024;
// How much of a flood is read to find a reply before it counts as missing.
constexpr int kCatchUpChunks = 64;

QString codeText(const Request& request) {
    return link::hexOf(Bytes(encode(request)).first(1));
}
} // namespace

ModuleWatch::ModuleWatch(ModuleConfig config, Timing timing, QObject* parent)
    : QObject(parent), config_(std::move(config)), timing_(timing) {
    clock_.start();
    heartbeat_.setInterval(timing_.heartbeatMs);
    connect(&heartbeat_, &QTimer::timeout, this, &ModuleWatch::onHeartbeat);
    replyTimer_.setSingleShot(true);
    connect(&replyTimer_, &QTimer::timeout, this, &ModuleWatch::onReplyTimeout);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &ModuleWatch::connectNow);
}

ModuleWatch::~ModuleWatch() = default;

void ModuleWatch::start() {
    if (phase_ == Phase::Stopped)
        connectNow();
}

void ModuleWatch::stop() {
    goOffline(QStringLiteral("the gateway is stopping"));
    retry_.stop();
    phase_ = Phase::Stopped;
}

QJsonObject ModuleWatch::info() const {
    if (!type_ || !serial_)
        return {};
    QJsonObject info = *type_;
    info.insert(QStringLiteral("serial"), static_cast<qint64>(*serial_));
    return info;
}

void ModuleWatch::connectNow() {
    phase_ = Phase::Connecting;
    failure_.clear();
    reader_.reset();
    socket_ = std::make_unique<link::AsyncClientSocket>();
    link::AsyncClientSocket& socket = *socket_;
    socket.setFailures(link::AsyncClientSocket::Failures::Silenced);
    // Nobody reads the module's host name here: the connection counts at once.
    socket.setPeerNameLookup(
        [](const QHostAddress&, const std::function<void(const QString&)>& done) {
            done(QString());
        });
    connect(&socket, &link::AsyncClientSocket::connected, this, &ModuleWatch::onConnected);
    connect(&socket, &link::AsyncClientSocket::readable, this, &ModuleWatch::onReadable);
    connect(&socket, &link::AsyncClientSocket::disconnected, this, [this] {
        goOffline(failure_.isEmpty() ? QStringLiteral("closed by the module") : failure_);
    });
    connect(&socket, &link::AsyncClientSocket::error, this,
            [this](link::AsyncClientSocket::ErrorEvent kind, QAbstractSocket::SocketError,
                   const QString& text) {
                failure_ = text;
                // A failed attempt ends without `disconnected`.
                if (kind == link::AsyncClientSocket::ErrorEvent::Connect ||
                    kind == link::AsyncClientSocket::ErrorEvent::Lookup)
                    QTimer::singleShot(0, this, [this, text] {
                        if (phase_ == Phase::Connecting)
                            goOffline(QStringLiteral("cannot connect: %1").arg(text));
                    });
            });
    socket.setHost(config_.host);
    socket.setPort(config_.port);
    replyTimer_.start(timing_.connectTimeoutMs);
    socket.setActive(true);
}

void ModuleWatch::onConnected() {
    if (phase_ != Phase::Connecting)
        return;
    replyTimer_.stop();
    phase_ = Phase::Querying;
    queriesLeft_ = 3;
    // Any answer counts, even "unknown command": the module is there and
    // talking. A query that is never answered takes the module offline.
    const auto answered = [this](const QString&) {
        if (phase_ != Phase::Querying || --queriesLeft_ > 0)
            return;
        phase_ = Phase::Online;
        onlineSince_ = clock_.elapsed();
        emit onlineChanged(true, {});
    };
    send(GetType{}, answered);
    send(GetSerial{}, answered);
    send(GetInputStates{}, answered);
    // The first link check comes at a random point of the interval, so that
    // modules that came up together are not all checked in the same instant.
    if (phase_ == Phase::Querying) // unless a send has already ended the connection
        heartbeat_.start(1 + static_cast<int>(QRandomGenerator::global()->bounded(
                                 static_cast<quint32>(timing_.heartbeatMs))));
}

void ModuleWatch::send(const Request& request, Done done, bool heartbeat) {
    if (!socket_ || !socket_->active()) {
        if (done)
            done(QStringLiteral("module offline"));
        return;
    }
    if (expectedReply(request)) {
        pending_.push_back(Pending{request, clock_.elapsed() + timing_.replyTimeoutMs,
                                   std::move(done), heartbeat});
        reader_.requestSent(request);
        if (pending_.size() == 1)
            armReplyTimer();
    }
    const Frame frame = encode(request);
    socket_->send(QByteArrayView(reinterpret_cast<const char*>(frame.data()),
                                 static_cast<qsizetype>(frame.size())));
}

void ModuleWatch::armReplyTimer() {
    if (pending_.empty()) {
        replyTimer_.stop();
        return;
    }
    replyTimer_.start(
        static_cast<int>(std::max<qint64>(0, pending_.front().deadline - clock_.elapsed())));
}

void ModuleWatch::onReplyTimeout() {
    if (phase_ == Phase::Connecting) {
        goOffline(
            QStringLiteral("cannot connect: no answer within %1 ms").arg(timing_.connectTimeoutMs));
        return;
    }
    // A reply that has arrived but waits behind a flood to be read is no
    // missing reply: what is waiting is read first (a bounded amount).
    for (int chunk = 0; chunk < kCatchUpChunks && socket_ && socket_->waitingBytes() > 0 &&
                        !pending_.empty() && pending_.front().deadline <= clock_.elapsed();
         ++chunk)
        onReadable();
    if (pending_.empty() || (phase_ != Phase::Querying && phase_ != Phase::Online))
        return;
    if (pending_.front().deadline > clock_.elapsed()) {
        armReplyTimer();
        return;
    }
    goOffline(QStringLiteral("no reply to %1 within %2 ms")
                  .arg(codeText(pending_.front().request))
                  .arg(timing_.replyTimeoutMs));
}

void ModuleWatch::onHeartbeat() {
    if (phase_ != Phase::Querying && phase_ != Phase::Online)
        return;
    if (heartbeat_.interval() != timing_.heartbeatMs)
        heartbeat_.setInterval(timing_.heartbeatMs);
    const bool checkWaiting =
        std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.heartbeat; });
    if (!checkWaiting)
        send(LinkCheck{}, {}, true);
}

void ModuleWatch::onReadable() {
    char buffer[kReadChunk];
    if (!socket_)
        return;
    const qint64 n = socket_->read(buffer, kReadChunk);
    if (n <= 0)
        return;
    reader_.feed(Bytes(reinterpret_cast<const std::uint8_t*>(buffer), static_cast<std::size_t>(n)),
                 [this](Bytes bytes, const Packet& packet) { onPacket(bytes, packet); });
}

void ModuleWatch::noteInput(int n, std::uint8_t state) {
    if (n < 0 || n >= static_cast<int>(inputs_.size()))
        return;
    inputs_[static_cast<std::size_t>(n)] = state;
    emit inputChanged(n, state);
}

void ModuleWatch::onPacket(Bytes bytes, const Packet& packet) {
    if (phase_ != Phase::Querying && phase_ != Phase::Online)
        return; // what was still in the last read of a connection given up
    std::visit(
        [this](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, InputChange> || std::is_same_v<P, InputOptions>) {
                noteInput(p.input, p.state);
            } else if constexpr (std::is_same_v<P, InputStates>) {
                for (std::size_t i = 0; i < p.states.size(); ++i)
                    noteInput(static_cast<int>(i), p.states[i]);
            } else if constexpr (std::is_same_v<P, ModuleTypeReply>) {
                QJsonObject type;
                for (const Field& f : fields(P(p))) {
                    const QString key =
                        QString::fromUtf8(f.key.data(), static_cast<qsizetype>(f.key.size()));
                    if (const auto* number = std::get_if<unsigned>(&f.value))
                        type.insert(key, static_cast<qint64>(*number));
                    else if (const auto* text = std::get_if<std::string>(&f.value))
                        type.insert(key, QString::fromStdString(*text));
                }
                type_ = type;
                if (serial_)
                    emit infoChanged();
            } else if constexpr (std::is_same_v<P, SerialReply>) {
                if (p.serial) {
                    serial_ = *p.serial;
                    if (type_)
                        emit infoChanged();
                }
            }
        },
        packet);

    bool heartbeatReply = false;
    Done done;
    QString error;
    if (!pending_.empty()) {
        const Request& head = pending_.front().request;
        const bool refused = std::holds_alternative<UnknownCommandReply>(packet);
        if (answers(head, packet) || refused) {
            heartbeatReply = pending_.front().heartbeat && !refused;
            done = std::move(pending_.front().done);
            if (refused)
                error = QStringLiteral("the module did not take %1 (0F)").arg(codeText(head));
            pending_.pop_front();
            armReplyTimer();
        }
    }
    if (!heartbeatReply)
        emit packetReceived(QDateTime::currentDateTime(), bytes, packet);
    if (done)
        done(error);
}

void ModuleWatch::setInputOptions(int input, bool processing, int duration, Done done) {
    if (phase_ != Phase::Online) {
        done(QStringLiteral("module offline"));
        return;
    }
    const auto n = static_cast<std::uint8_t>(input);
    send(SetInputOptions{n, static_cast<std::uint8_t>(processing ? 1 : 0),
                         static_cast<std::uint8_t>(duration)},
         [this, n, done = std::move(done)](const QString& error) {
             if (!error.isEmpty()) {
                 done(error);
                 return;
             }
             send(GetInputOptions{n}, done);
         });
}

void ModuleWatch::reboot(Done done) {
    if (phase_ != Phase::Online) {
        done(QStringLiteral("module offline"));
        return;
    }
    send(Reboot{});
    done({});
}

void ModuleWatch::goOffline(const QString& reason) {
    if (phase_ == Phase::Stopped || phase_ == Phase::Waiting)
        return;
    const bool wasOnline = phase_ == Phase::Online;
    phase_ = Phase::Waiting;
    heartbeat_.stop();
    replyTimer_.stop();
    if (socket_) {
        link::AsyncClientSocket* socket = socket_.release();
        QObject::disconnect(socket, nullptr, this, nullptr);
        socket->setActive(false);
        socket->deleteLater(); // this may be one of its own signals
    }
    std::deque<Pending> failed;
    failed.swap(pending_);
    for (Pending& p : failed)
        if (p.done)
            p.done(reason);
    if (wasOnline && clock_.elapsed() - onlineSince_ >= timing_.stableMs)
        backoff_.reset();
    if (wasOnline) {
        unreachableSaid_ = false;
        emit onlineChanged(false, reason);
    } else if (!unreachableSaid_) {
        unreachableSaid_ = true;
        emit unreachable(reason);
    }
    retry_.start(backoff_.next());
}

} // namespace brimal::gateway
