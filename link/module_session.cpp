#include "link/module_session.h"

#include "protocol/text/reply.h"

#include <QHostAddress>
#include <QRandomGenerator>

#include <algorithm>
#include <array>
#include <cstring>

namespace brimal::link {

namespace {
using namespace brimal::protocol;

QString socketErrorText(QAbstractSocket::SocketError error, const QString& text) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return QStringLiteral("connection refused");
    case QAbstractSocket::HostNotFoundError:
        return QStringLiteral("name not found");
    case QAbstractSocket::NetworkError:
        return QStringLiteral("no route");
    case QAbstractSocket::SocketTimeoutError:
        return QStringLiteral("timed out");
    default:
        return text.isEmpty() ? QStringLiteral("socket error") : text;
    }
}

SessionEnd endOf(EndReason reason) {
    SessionEnd end;
    end.reason = reason;
    return end;
}

// One buffer for every session's reads: everything runs on one thread, and
// what a read brings is copied (or logged) before the next read.
std::array<std::uint8_t, ModuleSession::kReadChunk>& readBuffer() {
    static std::array<std::uint8_t, ModuleSession::kReadChunk> buffer;
    return buffer;
}
} // namespace

QString codeText(const Request& request) {
    return QStringLiteral("%1").arg(code(commandOf(request)), 2, 16, QLatin1Char('0')).toUpper();
}

QString endText(const SessionEnd& end) {
    switch (end.reason) {
    case EndReason::CannotConnect:
        return end.error ? socketErrorText(*end.error, end.errorText)
                         : QStringLiteral("cannot connect");
    case EndReason::ConnectTimedOut:
        return QStringLiteral("timed out after %1 ms").arg(end.timeoutMs);
    case EndReason::NoReply:
        return QStringLiteral("no reply to %1 within %2 ms")
            .arg(end.unanswered ? codeText(*end.unanswered) : QStringLiteral("a request"))
            .arg(end.timeoutMs);
    case EndReason::Stopped:
        return QStringLiteral("stopping");
    case EndReason::Closed:
        break;
    }
    return end.error ? socketErrorText(*end.error, end.errorText)
                     : QStringLiteral("closed by the module");
}

QString resultText(const RequestResult& result) {
    switch (result.outcome) {
    case RequestResult::Outcome::Answered:
    case RequestResult::Outcome::Sent:
        return {};
    case RequestResult::Outcome::Refused:
        return QStringLiteral("the module did not take %1 (0F)").arg(codeText(result.request));
    case RequestResult::Outcome::NotConnected:
        return QStringLiteral("not connected");
    case RequestResult::Outcome::ConnectionEnded:
        break;
    }
    return result.end ? endText(*result.end) : QStringLiteral("the connection ended");
}

ModuleSession::ModuleSession(Settings settings, QObject* parent)
    : QObject(parent), settings_(settings), socket_(std::make_unique<AsyncClientSocket>()) {
    clock_.start();
    attachSocket();
    // One timer for the connect timeout while connecting, then for replies.
    replyTimer_.setSingleShot(true);
    connect(&replyTimer_, &QTimer::timeout, this, &ModuleSession::onReplyTimeout);
    connect(&heartbeat_, &QTimer::timeout, this, &ModuleSession::onHeartbeat);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, [this] {
        if (!stopped_ && phase_ == Phase::Idle)
            connectNow();
    });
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
}

void ModuleSession::start() {
    stopped_ = false;
    // A connect that has just failed is reported before anything else: a
    // start that comes before its report (a command given in between, as
    // Windows' event order allows) makes an attempt of its own, after it.
    if (phase_ == Phase::Connecting && failure_ &&
        socket_->state() == AsyncClientSocket::State::Idle)
        finishFailedAttempt();
    if (phase_ == Phase::Idle && !retry_.isActive())
        connectNow();
}

void ModuleSession::stop() {
    stopped_ = true;
    retry_.stop();
    if (isActive())
        endHere(endOf(EndReason::Stopped));
}

void ModuleSession::connectNow() {
    phase_ = Phase::Connecting;
    ++attempt_;
    failure_.reset();
    ending_.reset();
    reader_.reset();
    if (settings_.connectTimeoutMs > 0)
        replyTimer_.start(settings_.connectTimeoutMs);
    socket_->setActive(true);
}

void ModuleSession::onSocketConnected() {
    if (phase_ != Phase::Connecting)
        return;
    phase_ = Phase::Connected;
    connectedAt_ = clock_.elapsed();
    replyTimer_.stop();
    retry_.stop();
    // The first link check comes at a random point of the interval, so that
    // modules that came up together are not all checked in the same instant.
    if (settings_.heartbeatMs > 0)
        heartbeat_.start(1 + static_cast<int>(QRandomGenerator::global()->bounded(
                                 static_cast<quint32>(settings_.heartbeatMs))));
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
    if (got <= 0 || phase_ != Phase::Connected)
        return; // what comes in while this side ends the connection is dropped
    bytesRead_ += got;
    if (feeding_) {
        // A read from inside a packet's handler (a send that failed): it waits
        // for the packets before it.
        deferred_.insert(deferred_.end(), buffer.begin(), buffer.begin() + got);
        return;
    }
    const Bytes bytes(buffer.data(), static_cast<std::size_t>(got));
    emit bytesRead(bytes);
    const QDateTime now = QDateTime::currentDateTime();
    feeding_ = true;
    reader_.feed(bytes, [&](Bytes b, const Packet& p) { onPacket(b, p, now); });
    while (!deferred_.empty() && phase_ == Phase::Connected) {
        std::vector<std::uint8_t> more;
        more.swap(deferred_);
        reader_.feed(more, [&](Bytes b, const Packet& p) { onPacket(b, p, now); });
    }
    deferred_.clear();
    feeding_ = false;
}

void ModuleSession::readWaiting() {
    while (phase_ == Phase::Connected && !feeding_ && socket_->waitingBytes() > 0)
        readNow();
}

void ModuleSession::onPacket(Bytes bytes, const Packet& packet, const QDateTime& when) {
    if (phase_ != Phase::Connected)
        return; // the rest of a read after the connection was given up
    bool heartbeatReply = false;
    bool matched = false;
    std::optional<qint64> roundTripNs;
    Done done;
    RequestResult result;
    if (!pending_.empty()) {
        result.request = pending_.front().request;
        Pending& head = pending_.front();
        const bool refused = std::holds_alternative<UnknownCommandReply>(packet);
        if (refused || answers(head.request, packet)) {
            heartbeatReply = head.heartbeat && !refused;
            if (heartbeatReply)
                roundTripNs = clock_.nsecsElapsed() - head.sentNs;
            matched = true;
            done = std::move(head.done);
            result.outcome =
                refused ? RequestResult::Outcome::Refused : RequestResult::Outcome::Answered;
            pending_.pop_front();
            armReplyTimer();
        }
    }
    emit packetReceived(ReceivedPacket{when, bytes, packet, heartbeatReply, matched, roundTripNs});
    if (done)
        done(result);
}

void ModuleSession::send(const Request& request, Done done) {
    if (phase_ != Phase::Connected) {
        if (done)
            done(RequestResult{RequestResult::Outcome::NotConnected, request, std::nullopt});
        return;
    }
    const bool answered = expectedReply(request).has_value();
    if (answered) {
        const qint64 deadline =
            settings_.replyTimeoutMs > 0 ? clock_.elapsed() + settings_.replyTimeoutMs : -1;
        pending_.push_back(
            Pending{request, deadline, std::move(done), false, bytesRead_, bytesRead_});
        reader_.requestSent(request);
        if (pending_.size() == 1)
            armReplyTimer();
    }
    writeFrame(encode(request));
    if (!answered && done)
        done(RequestResult{RequestResult::Outcome::Sent, request, std::nullopt});
}

void ModuleSession::sendFrame(const Frame& frame, const std::optional<Request>& request) {
    if (!socket_->active())
        return;
    if (request)
        reader_.requestSent(*request);
    writeFrame(frame);
}

void ModuleSession::writeFrame(const Frame& frame) {
    socket_->send(QByteArrayView(frame.data(), static_cast<qsizetype>(frame.size())));
}

void ModuleSession::armReplyTimer() {
    if (pending_.empty() || pending_.front().deadline < 0) {
        replyTimer_.stop();
        return;
    }
    replyTimer_.start(
        static_cast<int>(std::max<qint64>(0, pending_.front().deadline - clock_.elapsed())));
}

void ModuleSession::onReplyTimeout() {
    if (phase_ == Phase::Connecting) {
        onConnectTimeout();
        return;
    }
    if (phase_ != Phase::Connected)
        return;
    if (pending_.empty() || pending_.front().deadline < 0 ||
        pending_.front().deadline > clock_.elapsed()) {
        armReplyTimer();
        return;
    }
    // A reply behind a flood is not missing yet: the module is busy, and the
    // reply comes when its turn is read.
    Pending& head = pending_.front();
    const bool busy = socket_->waitingBytes() > 0 || bytesRead_ - head.readWhenDue >= kBusyBytes;
    if (busy && bytesRead_ - head.readBefore < kReplyBacklogBytes) {
        head.deadline = clock_.elapsed() + settings_.replyTimeoutMs;
        head.readWhenDue = bytesRead_;
        armReplyTimer();
        return;
    }
    SessionEnd end = endOf(EndReason::NoReply);
    end.unanswered = pending_.front().request;
    end.timeoutMs = settings_.replyTimeoutMs;
    endHere(std::move(end));
}

void ModuleSession::onHeartbeat() {
    if (phase_ != Phase::Connected)
        return;
    if (heartbeat_.interval() != settings_.heartbeatMs)
        heartbeat_.setInterval(settings_.heartbeatMs);
    const bool checkWaiting =
        std::any_of(pending_.begin(), pending_.end(), [](const Pending& p) { return p.heartbeat; });
    if (checkWaiting)
        return;
    const qint64 deadline =
        settings_.replyTimeoutMs > 0 ? clock_.elapsed() + settings_.replyTimeoutMs : -1;
    pending_.push_back(
        Pending{LinkCheck{}, deadline, {}, true, bytesRead_, bytesRead_, clock_.nsecsElapsed()});
    if (pending_.size() == 1)
        armReplyTimer();
    writeFrame(encode(LinkCheck{}));
}

void ModuleSession::onConnectTimeout() {
    if (phase_ != Phase::Connecting)
        return;
    SessionEnd end = endOf(EndReason::ConnectTimedOut);
    end.timeoutMs = settings_.connectTimeoutMs;
    endHere(std::move(end));
}

void ModuleSession::onSocketError(AsyncClientSocket::ErrorEvent kind,
                                  QAbstractSocket::SocketError error, const QString& text) {
    emit socketError(kind, error, text);
    SessionEnd failure;
    failure.error = error;
    failure.errorText = text;
    failure_ = failure;
    using Kind = AsyncClientSocket::ErrorEvent;
    if ((kind != Kind::Connect && kind != Kind::Lookup) || phase_ != Phase::Connecting)
        return;
    // A failed connect ends the attempt without `disconnected`; a failed
    // lookup is followed by it at once, which then reports it.
    const quint64 attempt = attempt_;
    QTimer::singleShot(0, this, [this, attempt] {
        if (phase_ == Phase::Connecting && attempt_ == attempt &&
            socket_->state() == AsyncClientSocket::State::Idle)
            finishFailedAttempt();
    });
}

void ModuleSession::finishFailedAttempt() {
    SessionEnd end = failure_.value_or(SessionEnd{});
    end.reason = EndReason::CannotConnect;
    finish(std::move(end));
}

void ModuleSession::onSocketDisconnected() {
    if (phase_ != Phase::Idle) {
        SessionEnd end;
        if (ending_) {
            end = *ending_;
        } else {
            end = failure_.value_or(SessionEnd{});
            end.reason = phase_ == Phase::Connecting ? EndReason::CannotConnect : EndReason::Closed;
            end.reset = end.reason == EndReason::Closed && socket_->endedByReset();
        }
        finish(std::move(end));
    }
    emit disconnected();
}

void ModuleSession::endHere(SessionEnd end) {
    if (phase_ == Phase::Connected) {
        ending_ = std::move(end);
        phase_ = Phase::Ending;
        // What is waiting is read and dropped, then the connection closes in
        // good order and `disconnected` reports it.
        socket_->setActive(false);
        return;
    }
    if (phase_ == Phase::Connecting) {
        abandonAttempt();
        finish(std::move(end));
    }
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

void ModuleSession::finish(SessionEnd end) {
    const bool wasConnected = phase_ == Phase::Connected || phase_ == Phase::Ending;
    end.wasConnected = wasConnected;
    replyTimer_.stop();
    heartbeat_.stop();
    ending_.reset();
    failure_.reset();
    phase_ = Phase::Idle;
    if (wasConnected && clock_.elapsed() - connectedAt_ >= settings_.stableMs)
        backoff_.reset();
    if (settings_.reconnect && !stopped_) {
        end.retryInMs = backoff_.next();
        retry_.start(*end.retryInMs);
    }
    std::deque<Pending> failed;
    failed.swap(pending_);
    for (Pending& p : failed)
        if (p.done)
            p.done(RequestResult{RequestResult::Outcome::ConnectionEnded, p.request, end});
    emit ended(end);
}

} // namespace brimal::link
