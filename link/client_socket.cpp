#include "link/client_socket.h"

#include "link/connection_handle.h"
#include "link/errors.h"
#include "link/name_resolver.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QPointer>
#include <QTimer>

namespace brimal::link {

namespace {
// How long a deactivated connection may take to flush what it still has to send.
constexpr int kCloseGraceMs = 5000;

bool equalIgnoringAsciiCase(const QString& a, const QString& b) {
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i) {
        char16_t x = a[i].unicode(), y = b[i].unicode();
        if (x >= u'A' && x <= u'Z')
            x += u'a' - u'A';
        if (y >= u'A' && y <= u'Z')
            y += u'a' - u'A';
        if (x != y)
            return false;
    }
    return true;
}

const char* apiName(AsyncClientSocket::ErrorEvent kind) {
    using E = AsyncClientSocket::ErrorEvent;
    switch (kind) {
    case E::Lookup:
        return "getaddrinfo";
    case E::Connect:
        return "connect";
    case E::Send:
        return "send";
    case E::Receive:
        return "recv";
    }
    return "socket";
}
} // namespace

AsyncClientSocket::AsyncClientSocket(QObject* parent) : QObject(parent) {
    peerNameBound_.setSingleShot(true);
    peerNameBound_.setInterval(kPeerNameBoundMs);
    // Past the bound the name counts as unknown; a late answer changes nothing.
    connect(&peerNameBound_, &QTimer::timeout, this,
            [this] { guarded([this] { peerNameKnown({}); }); });
}

AsyncClientSocket::~AsyncClientSocket() {
    releaseSocket(Release::Abort);
}

void AsyncClientSocket::setHost(const QString& host) {
    if (equalIgnoringAsciiCase(host, host_))
        return;
    if (active())
        throw Error(QCoreApplication::translate("ClientSocket",
                                                "Can't change value while socket is active"));
    host_ = host;
}

void AsyncClientSocket::setPort(int port) {
    if (port == port_)
        return;
    if (active())
        throw Error(QCoreApplication::translate("ClientSocket",
                                                "Can't change value while socket is active"));
    port_ = port;
}

void AsyncClientSocket::setActive(bool on) {
    if (on && state_ == State::Idle) {
        startAttempt();
    } else if (!on && state_ == State::Connected) {
        // What is waiting is taken first, as when the peer closes: closing
        // with unread bytes would lose them and send the peer a reset.
        if (announceWhatArrived())
            endConnection(Release::Flush);
    }
}

bool AsyncClientSocket::announceWhatArrived() {
    salvageReceived();
    onReadyRead();
    return state_ == State::Connected;
}

void AsyncClientSocket::endConnection(Release how) {
    // The socket goes before `disconnected` is reported, so that a handler
    // may start the next connection at once; the name stays to be asked for.
    salvaged_.clear();
    state_ = State::Idle;
    releaseSocket(how);
    endPeerNameLookup();
    emit disconnected();
    if (state_ == State::Idle)
        peerName_.clear();
}

void AsyncClientSocket::startAttempt() {
    if (host_.isEmpty()) {
        reportError(ErrorEvent::Lookup, QAbstractSocket::HostNotFoundError,
                    QCoreApplication::translate("ClientSocket", "Host not found"));
        emit disconnected();
        return;
    }
    state_ = State::Connecting;
    candidates_.clear();
    if (const QHostAddress literal(host_); !literal.isNull()) {
        candidates_ << literal;
        connectToNextCandidate();
        return;
    }
    // Our own lookup rather than Qt's: a name server that never answers holds
    // up neither the event loop nor the end of the process.
    const quint64 attempt = ++attemptSerial_;
    const QPointer<AsyncClientSocket> self(this);
    resolver().lookupAddresses(
        host_, [self, attempt](const QList<QHostAddress>& found, const QString& error) {
            if (self && self->attemptSerial_ == attempt && self->state_ == State::Connecting &&
                !self->socket_)
                self->addressesFound(found, error);
        });
}

NameResolver& AsyncClientSocket::resolver() {
    if (!resolver_)
        resolver_ = new NameResolver(this);
    return *resolver_;
}

void AsyncClientSocket::addressesFound(const QList<QHostAddress>& found, const QString& error) {
    if (found.isEmpty()) {
        state_ = State::Idle;
        reportError(ErrorEvent::Lookup, QAbstractSocket::HostNotFoundError,
                    error.isEmpty() ? QCoreApplication::translate("ClientSocket", "Host not found")
                                    : error);
        emit disconnected();
        return;
    }
    candidates_ = found;
    connectToNextCandidate();
}

void AsyncClientSocket::connectToNextCandidate() {
    auto* s = new QTcpSocket(this);
    socket_ = s;
    s->setReadBufferSize(kReadChunk);
    connect(s, &QTcpSocket::connected, this, [this] { guarded([this] { onConnected(); }); });
    connect(s, &QTcpSocket::readyRead, this, [this] { guarded([this] { onReadyRead(); }); });
    connect(s, &QTcpSocket::errorOccurred, this,
            [this](QAbstractSocket::SocketError e) { guarded([this, e] { onSocketError(e); }); });
    connect(s, &QTcpSocket::disconnected, this,
            [this] { guarded([this] { onSocketDisconnected(); }); });
    s->connectToHost(candidates_.takeFirst(), static_cast<quint16>(port_ & 0xFFFF));
}

void AsyncClientSocket::onConnected() {
    state_ = State::Connected;
    endedByReset_ = false;
    salvaged_.clear();
    // A second handle on the connection: Qt closes its own at once when a
    // send fails, and with it whatever the kernel still held for us.
    receiveHandle_ = connection::duplicate(socket_->socketDescriptor());
    applyKeepAlive();
    startPeerNameLookup();
}

void AsyncClientSocket::startPeerNameLookup() {
    peerName_.clear();
    peerNameLookupRunning_ = true;
    const quint64 serial = ++peerNameLookupSerial_;
    peerNameBound_.start();
    if (!peerNameLookup_) {
        peerNameLookup_ = [this](const QHostAddress& peer,
                                 std::function<void(const QString&)> done) {
            resolver().lookupName(peer, std::move(done));
        };
    }
    const QPointer<AsyncClientSocket> self(this);
    peerNameLookup_(socket_->peerAddress(), [self, serial](const QString& name) {
        if (self && self->peerNameLookupRunning_ && self->peerNameLookupSerial_ == serial)
            self->peerNameKnown(name);
    });
}

void AsyncClientSocket::peerNameKnown(const QString& name) {
    if (!peerNameLookupRunning_)
        return;
    peerNameLookupRunning_ = false;
    peerNameBound_.stop();
    // Without a name a lookup may hand the address back as its "name".
    peerName_ = QHostAddress(name).isNull() ? name : QString();
    emit connected();
}

void AsyncClientSocket::endPeerNameLookup() {
    if (peerNameLookupRunning_)
        peerNameKnown({});
}

void AsyncClientSocket::applyKeepAlive() {
    socket_->setSocketOption(QAbstractSocket::KeepAliveOption, 1);
    connection::applyKeepAlive(
        socket_->socketDescriptor(),
        {keepAlive_.idleS, keepAlive_.intervalS, keepAlive_.probes, keepAlive_.userTimeoutMs});
}

void AsyncClientSocket::onReadyRead() {
    QTcpSocket* s = socket_;
    while (state_ == State::Connected && socket_ == s && waitingBytes() > 0) {
        const qint64 before = waitingBytes();
        emit readable();
        if (socket_ == s && waitingBytes() >= before)
            break; // the handler took nothing; don't spin
    }
}

void AsyncClientSocket::salvageReceived() {
    if (socket_ && socket_->isOpen())
        salvaged_ += socket_->readAll();
    // Qt's buffer is bounded; the rest waits in the kernel. Take what is there
    // now (a peer that keeps sending cannot keep us here).
    const qint64 waiting = connection::waiting(receiveHandle_);
    if (waiting <= 0)
        return;
    const qsizetype at = salvaged_.size();
    salvaged_.resize(at + waiting);
    const qint64 got = connection::receive(receiveHandle_, salvaged_.data() + at, waiting);
    salvaged_.resize(at + got);
}

void AsyncClientSocket::onSocketError(QAbstractSocket::SocketError error) {
    if (state_ == State::Connecting) {
        const bool lookup = error == QAbstractSocket::HostNotFoundError;
        const QString text = socket_ ? socket_->errorString() : QString();
        releaseSocket(Release::Abort);
        if (!lookup && !candidates_.isEmpty()) {
            connectToNextCandidate(); // the name has more addresses to try
            return;
        }
        state_ = State::Idle;
        reportError(lookup ? ErrorEvent::Lookup : ErrorEvent::Connect, error, text);
        if (lookup && state_ == State::Idle) // unless a handler has started the next attempt
            emit disconnected();
        return;
    }
    if (state_ != State::Connected)
        return;
    // Qt aborts a socket whose send failed and throws away what it had
    // received; take it first.
    salvageReceived();
    // An orderly close and a reset both end in `disconnected`, which reports them.
    if (error != QAbstractSocket::RemoteHostClosedError)
        reportError(ErrorEvent::Receive, error, socket_ ? socket_->errorString() : QString());
    if (socket_ && socket_->state() == QAbstractSocket::UnconnectedState)
        connectionLost();
}

void AsyncClientSocket::onSocketDisconnected() {
    connectionLost();
}

void AsyncClientSocket::connectionLost() {
    if (state_ != State::Connected)
        return;
    // Qt tells a reset from a close by no error of its own; the kernel does.
    endedByReset_ = connection::endedByReset(receiveHandle_);
    // Whatever the peer sent before closing is still announced first.
    if (announceWhatArrived())
        endConnection(Release::Abort);
}

qint64 AsyncClientSocket::waitingBytes() const {
    if (state_ != State::Connected)
        return 0;
    return salvaged_.size() + (socket_ && socket_->isOpen() ? socket_->bytesAvailable() : 0);
}

qint64 AsyncClientSocket::read(char* buffer, qint64 max) {
    if (state_ != State::Connected || max <= 0)
        return 0;
    // Salvaged bytes came first on the wire.
    const qint64 fromSalvage = std::min<qint64>(max, salvaged_.size());
    if (fromSalvage > 0) {
        std::memcpy(buffer, salvaged_.constData(), static_cast<size_t>(fromSalvage));
        salvaged_.remove(0, fromSalvage);
    }
    if (fromSalvage == max || !socket_ || !socket_->isOpen())
        return fromSalvage;
    return fromSalvage +
           std::max<qint64>(socket_->read(buffer + fromSalvage, max - fromSalvage), 0);
}

void AsyncClientSocket::send(QByteArrayView bytes) {
    if (state_ != State::Connected || !socket_)
        return;
    if (socket_->write(bytes.data(), bytes.size()) < 0) {
        salvageReceived();
        reportError(ErrorEvent::Send, socket_->error(), socket_->errorString());
        connectionLost();
    }
}

void AsyncClientSocket::reportError(ErrorEvent kind, QAbstractSocket::SocketError error,
                                    const QString& text) {
    emit this->error(kind, error, text);
    if (failures_ == Failures::Silenced)
        return;
    // Not silenced: end the attempt or connection, say so, then raise.
    if (state_ == State::Connected) {
        endConnection(Release::Abort);
    } else {
        state_ = State::Idle;
        releaseSocket(Release::Abort);
        emit disconnected();
    }
#ifdef Q_OS_WIN
    const QString format =
        QCoreApplication::translate("ClientSocket", "Windows socket error: %1 (%2), on API '%3'");
#else
    const QString format =
        QCoreApplication::translate("ClientSocket", "Socket error: %1 (%2), on API '%3'");
#endif
    throw Error(
        format.arg(text).arg(connection::errorNumber(error)).arg(QLatin1String(apiName(kind))));
}

void AsyncClientSocket::releaseSocket(Release how) {
    if (receiveHandle_ != connection::kNoHandle) {
        // Ours goes first, so that Qt's close is the one that ends the connection.
        connection::release(receiveHandle_);
        receiveHandle_ = connection::kNoHandle;
    }
    QTcpSocket* s = socket_;
    socket_ = nullptr;
    if (!s)
        return;
    s->disconnect(this);
    if (how == Release::Flush && s->state() == QAbstractSocket::ConnectedState) {
        s->disconnectFromHost(); // sends what is still queued, then closes
        if (s->state() != QAbstractSocket::UnconnectedState) {
            ClosingConnections::instance().adopt(s, kCloseGraceMs);
            return;
        }
    } else {
        s->abort();
    }
    s->deleteLater();
}

ClosingConnections& ClosingConnections::instance() {
    static QPointer<ClosingConnections> current;
    if (!current)
        current = new ClosingConnections(QCoreApplication::instance());
    return *current;
}

void ClosingConnections::adopt(QTcpSocket* socket, int graceMs) {
    socket->setParent(this);
    closing_.insert(socket);
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] { closed(socket); });
    QTimer::singleShot(graceMs, socket, [this, socket] { closed(socket); });
}

void ClosingConnections::closed(QTcpSocket* socket) {
    if (!closing_.remove(socket))
        return; // closed and timed out in the same turn
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
    if (closing_.isEmpty())
        emit allClosed();
}

void quitWhenConnectionsClosed(int boundMs) {
    ClosingConnections& closing = ClosingConnections::instance();
    if (closing.count() == 0) {
        QCoreApplication::quit();
        return;
    }
    QObject::connect(&closing, &ClosingConnections::allClosed, QCoreApplication::instance(),
                     &QCoreApplication::quit);
    QTimer::singleShot(boundMs, QCoreApplication::instance(), &QCoreApplication::quit);
}

} // namespace brimal::link
