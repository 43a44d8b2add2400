#include "link/module_session.h"

#include "protocol/text/reply.h"

#include <QHostAddress>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

namespace brimal::link {

namespace {
using namespace brimal::protocol;

// The socket layer's failures as the system's error numbers.
int errorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::HostNotFoundError:
        return kNameNotFound;
    case QAbstractSocket::NetworkError:
        return ENETUNREACH;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    default:
        return EIO;
    }
}

Conversation::Settings coreSettings(const ModuleSession::Settings& s) {
    Conversation::Settings c;
    c.connectTimeoutMs = s.connectTimeoutMs;
    c.replyTimeoutMs = s.replyTimeoutMs;
    c.heartbeatMs = s.heartbeatMs;
    c.reconnect = s.reconnect;
    c.stableMs = s.stableMs;
    c.firstRetryMs = s.firstRetryMs;
    return c;
}

// One buffer for every session's reads: everything runs on one thread, and
// what a read brings is copied (or logged) before the next read.
std::array<std::uint8_t, ModuleSession::kReadChunk>& readBuffer() {
    static std::array<std::uint8_t, ModuleSession::kReadChunk> buffer;
    return buffer;
}
} // namespace

QString codeText(const Request& request) {
    return QString::fromStdString(protocol::codeText(request));
}

QString endText(const SessionEnd& end) {
    return QString::fromStdString(protocol::endText(end));
}

QString resultText(const RequestResult& result) {
    return QString::fromStdString(protocol::resultText(result));
}

ModuleSession::ModuleSession(Settings settings, QObject* parent)
    : QObject(parent), settings_(settings), socket_(std::make_unique<AsyncClientSocket>()),
      core_(coreSettings(settings), qtRandom()) {
    clock_.start();
    attachSocket();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &ModuleSession::onTimer);
}

ModuleSession::~ModuleSession() {
    // Closing without notifications: nobody is left to hear them.
    socket_->disconnect(this);
}

void ModuleSession::attachSocket() {
    AsyncClientSocket& s = *socket_;
    // Failures are this class's to report, as values.
    s.setFailures(AsyncClientSocket::Failures::Silenced);
    if (!settings_.peerNames) {
        // Nobody reads the module's host name: the connection counts at once.
        s.setPeerNameLookup(
            [](const QHostAddress&, const std::function<void(const QString&)>& done) {
                done(QString());
            });
    }
    connect(&s, &AsyncClientSocket::connected, this, &ModuleSession::onSocketConnected);
    connect(&s, &AsyncClientSocket::readable, this, &ModuleSession::readNow);
    connect(&s, &AsyncClientSocket::disconnected, this, &ModuleSession::onSocketDisconnected);
    connect(&s, &AsyncClientSocket::error, this, &ModuleSession::onSocketError);
}

void ModuleSession::setEndpoint(const QString& host, int port) {
    socket_->setHost(host);
    socket_->setPort(port);
    host_ = socket_->host();
    port_ = port;
}

void ModuleSession::setTiming(int heartbeatMs, int replyTimeoutMs) {
    settings_.heartbeatMs = heartbeatMs;
    settings_.replyTimeoutMs = replyTimeoutMs;
    core_.setTiming(heartbeatMs, replyTimeoutMs);
}

void ModuleSession::start() {
    // A connect that has just failed is reported before anything else: a
    // start that comes before its report (a command given in between, as
    // Windows' event order allows) makes an attempt of its own, after it.
    if (core_.phase() == Conversation::Phase::Connecting && failure_ &&
        socket_->state() == AsyncClientSocket::State::Idle)
        finishFailedAttempt();
    core_.start(now());
    drain();
}

void ModuleSession::stop() {
    core_.stop(now());
    drain();
}

namespace {
// Counts a call under way, and stops counting it however it ends.
class Nesting {
public:
    explicit Nesting(int& depth) : depth_(depth) { ++depth_; }
    ~Nesting() { --depth_; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    int& depth_;
};
} // namespace

void ModuleSession::drain() {
    {
        const Nesting nesting(depth_);
        Event event;
        if (depth_ == 1) {
            while (core_.next(event))
                handle(event);
        } else {
            while (core_.nextQueued(event))
                handle(event);
        }
    }
    if (depth_ > 0)
        return;
    const Nanos deadline = core_.deadline();
    if (deadline == kNever) {
        timer_.stop();
        return;
    }
    const Nanos wait = std::max<Nanos>(0, deadline - now());
    timer_.start(static_cast<int>(
        std::min<Nanos>((wait + kNanosPerMs - 1) / kNanosPerMs, std::numeric_limits<int>::max())));
}

void ModuleSession::handle(Event& event) {
    std::visit(
        [this](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Connect>) {
                ++attempt_;
                failure_.reset();
                socket_->setActive(true);
            } else if constexpr (std::is_same_v<E, event::Write>) {
                const Bytes bytes = e.bytes();
                socket_->send(QByteArrayView(bytes.data(), static_cast<qsizetype>(bytes.size())));
            } else if constexpr (std::is_same_v<E, event::Packet>) {
                using Answer = event::Packet::Answer;
                std::optional<qint64> roundTrip;
                if (e.answer == Answer::LinkCheck)
                    roundTrip = e.roundTrip;
                // Its bytes are the reader's: no read is fed under its handlers.
                const Nesting nesting(reading_);
                emit packetReceived(ReceivedPacket{readAt_, e.bytes, e.packet,
                                                   e.answer == Answer::LinkCheck,
                                                   e.answer != Answer::None, roundTrip});
            } else if constexpr (std::is_same_v<E, event::Result>) {
                deliver(e.result);
            } else if constexpr (std::is_same_v<E, event::Close>) {
                // What is waiting is read and dropped, then the connection
                // closes in good order and `disconnected` reports it.
                socket_->setActive(false);
            } else if constexpr (std::is_same_v<E, event::Abandon>) {
                abandonAttempt();
            } else if constexpr (std::is_same_v<E, event::Ended>) {
                failure_.reset();
                emit ended(e.end);
            }
        },
        event);
}

void ModuleSession::deliver(const RequestResult& result) {
    if (result.tag == 0)
        return;
    const auto it = std::find_if(done_.begin(), done_.end(),
                                 [&](const auto& entry) { return entry.first == result.tag; });
    if (it == done_.end())
        return;
    Done done = std::move(it->second);
    done_.erase(it);
    done(result);
}

void ModuleSession::onTimer() {
    core_.tick(now(), socket_->waitingBytes() > 0);
    drain();
}

void ModuleSession::onSocketConnected() {
    if (core_.phase() != Conversation::Phase::Connecting)
        return;
    core_.connected(now());
    drain();
    emit connected();
}

void ModuleSession::readNow() {
    auto& buffer = readBuffer();
    auto* data = reinterpret_cast<char*>(buffer.data());
    if (settings_.reading == Reading::RawReads) {
        const auto n = static_cast<std::size_t>(
            std::clamp<qint64>(socket_->waitingBytes(), 0, kReceiveBufferSize));
        const auto got = static_cast<std::size_t>(socket_->read(data, static_cast<qint64>(n)));
        // Bytes the read did not deliver show as zeros, as in a zero-filled buffer.
        if (got < n)
            std::memset(data + got, 0, n - got);
        emit bytesRead(Bytes(buffer.data(), n));
        return;
    }
    const qint64 got = socket_->read(data, std::clamp<qint64>(settings_.readChunk, 1, kReadChunk));
    if (got <= 0 || !core_.isConnected())
        return; // what comes in while this side ends the connection is dropped
    const Bytes bytes(buffer.data(), static_cast<std::size_t>(got));
    if (reading_ > 0) {
        // A read from inside a packet's handler (a send that failed): it
        // waits for the packets before it.
        deferred_.insert(deferred_.end(), bytes.begin(), bytes.end());
        return;
    }
    emit bytesRead(bytes);
    readAt_ = QDateTime::currentDateTime();
    {
        const Nesting nesting(reading_);
        feed(bytes);
        while (!deferred_.empty() && core_.isConnected()) {
            std::vector<std::uint8_t> more;
            more.swap(deferred_);
            feed(more);
        }
    }
    deferred_.clear();
}

void ModuleSession::feed(Bytes bytes) {
    core_.received(bytes, now());
    drain();
}

void ModuleSession::readWaiting() {
    while (core_.isConnected() && reading_ == 0 && socket_->waitingBytes() > 0)
        readNow();
}

void ModuleSession::send(const Request& request, Done done) {
    std::uint64_t tag = 0;
    if (done) {
        tag = ++lastTag_;
        done_.emplace_back(tag, std::move(done));
    }
    core_.send(request, tag, now());
    drain();
}

void ModuleSession::sendFrame(const Frame& frame, const std::optional<Request>& request) {
    if (!socket_->active())
        return;
    if (request)
        core_.sentUntracked(*request);
    socket_->send(QByteArrayView(frame.data(), static_cast<qsizetype>(frame.size())));
}

void ModuleSession::onSocketError(AsyncClientSocket::ErrorEvent kind,
                                  QAbstractSocket::SocketError error, const QString& text) {
    emit socketError(kind, error, text);
    failure_ = Failure{errorNumber(error), text.toStdString()};
    using Kind = AsyncClientSocket::ErrorEvent;
    if ((kind != Kind::Connect && kind != Kind::Lookup) ||
        core_.phase() != Conversation::Phase::Connecting)
        return;
    // A failed connect ends the attempt without `disconnected`; a failed
    // lookup is followed by it at once, which then reports it.
    const quint64 attempt = attempt_;
    QTimer::singleShot(0, this, [this, attempt] {
        if (core_.phase() == Conversation::Phase::Connecting && attempt_ == attempt &&
            socket_->state() == AsyncClientSocket::State::Idle)
            finishFailedAttempt();
    });
}

void ModuleSession::finishFailedAttempt() {
    Conversation::Closing how;
    if (failure_) {
        how.error = failure_->error;
        how.errorText = failure_->text;
    }
    core_.closed(how, now());
    drain();
}

void ModuleSession::onSocketDisconnected() {
    if (core_.phase() != Conversation::Phase::Idle) {
        Conversation::Closing how;
        how.reset = socket_->endedByReset();
        if (failure_) {
            how.error = failure_->error;
            how.errorText = failure_->text;
        }
        core_.closed(how, now());
        drain();
    }
    emit disconnected();
}

void ModuleSession::abandonAttempt() {
    AsyncClientSocket* old = socket_.release();
    old->disconnect(this);
    old->deleteLater(); // this may be one of its own signals
    socket_ = std::make_unique<AsyncClientSocket>();
    attachSocket();
    socket_->setHost(host_);
    socket_->setPort(port_);
}

} // namespace brimal::link
