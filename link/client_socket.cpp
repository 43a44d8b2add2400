#include "link/client_socket.h"

#include "link/errors.h"

#include <QHostAddress>
#include <QHostInfo>
#include <QTimer>

#include <cerrno>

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

// The peer's host name, or empty when a reverse lookup finds none. Blocks.
QString reverseLookup(const QHostAddress& address) {
    if (address.isNull())
        return {};
    const QHostInfo info = QHostInfo::fromName(address.toString());
    const QString name = info.hostName();
    // Without a name the lookup hands the address back as its "name".
    if (info.error() != QHostInfo::NoError || !QHostAddress(name).isNull())
        return {};
    return name;
}

int errorCode(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return ECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return ECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return EHOSTUNREACH;
    case QAbstractSocket::SocketTimeoutError:
        return ETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return ENETUNREACH;
    case QAbstractSocket::SocketAccessError:
        return EACCES;
    case QAbstractSocket::SocketResourceError:
        return ENOBUFS;
    default:
        return EIO;
    }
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
    case E::Disconnect:
        return "close";
    default:
        return "socket";
    }
}
} // namespace

AsyncClientSocket::AsyncClientSocket(QObject* parent) : QObject(parent) {}

AsyncClientSocket::~AsyncClientSocket() { releaseSocket(false); }

void AsyncClientSocket::setHost(const QString& host) {
    if (equalIgnoringAsciiCase(host, host_))
        return;
    if (active())
        throw Error(QStringLiteral("Can't change value while socket is active"));
    host_ = host;
}

void AsyncClientSocket::setPort(int port) {
    if (port == port_)
        return;
    if (active())
        throw Error(QStringLiteral("Can't change value while socket is active"));
    port_ = port;
}

void AsyncClientSocket::setActive(bool on) {
    if (on && state_ == State::Idle) {
        startAttempt();
    } else if (!on && state_ == State::Connected) {
        state_ = State::Idle;
        emit disconnected();
        peerName_.clear();
        releaseSocket(true);
    }
}

void AsyncClientSocket::startAttempt() {
    if (host_.isEmpty()) {
        reportError(ErrorEvent::Lookup, QAbstractSocket::HostNotFoundError,
                    QStringLiteral("Host not found"));
        emit disconnected();
        return;
    }
    state_ = State::Connecting;
    auto* s = new QTcpSocket(this);
    socket_ = s;
    s->setReadBufferSize(kReadChunk);
    connect(s, &QTcpSocket::connected, this, [this] { guarded([this] { onConnected(); }); });
    connect(s, &QTcpSocket::readyRead, this, [this] { guarded([this] { onReadyRead(); }); });
    connect(s, &QTcpSocket::errorOccurred, this, [this](QAbstractSocket::SocketError e) {
        guarded([this, e] { onSocketError(e); });
    });
    connect(s, &QTcpSocket::disconnected, this,
            [this] { guarded([this] { onSocketDisconnected(); }); });
    s->connectToHost(host_, static_cast<quint16>(port_ & 0xFFFF));
}

void AsyncClientSocket::onConnected() {
    state_ = State::Connected;
    peerName_ = reverseLookup(socket_->peerAddress());
    emit connected();
}

void AsyncClientSocket::onReadyRead() {
    QTcpSocket* s = socket_;
    while (state_ == State::Connected && socket_ == s && s->bytesAvailable() > 0) {
        const qint64 before = s->bytesAvailable();
        emit readable();
        if (socket_ == s && s->bytesAvailable() >= before)
            break; // the handler took nothing; don't spin
    }
}

void AsyncClientSocket::onSocketError(QAbstractSocket::SocketError error) {
    if (state_ == State::Connecting) {
        const bool lookup = error == QAbstractSocket::HostNotFoundError;
        const QString text = socket_ ? socket_->errorString() : QString();
        releaseSocket(false);
        state_ = State::Idle;
        reportError(lookup ? ErrorEvent::Lookup : ErrorEvent::Connect, error, text);
        if (lookup)
            emit disconnected();
        return;
    }
    if (state_ != State::Connected)
        return;
    // An orderly close and a reset both end in `disconnected`, which reports them.
    if (error != QAbstractSocket::RemoteHostClosedError)
        reportError(ErrorEvent::Receive, error, socket_ ? socket_->errorString() : QString());
    if (socket_ && socket_->state() == QAbstractSocket::UnconnectedState)
        connectionLost();
}

void AsyncClientSocket::onSocketDisconnected() { connectionLost(); }

void AsyncClientSocket::connectionLost() {
    if (state_ != State::Connected)
        return;
    // Whatever the peer sent before closing is still announced first.
    onReadyRead();
    if (state_ != State::Connected)
        return;
    state_ = State::Idle;
    releaseSocket(false);
    emit disconnected();
    peerName_.clear();
}

qint64 AsyncClientSocket::waitingBytes() const {
    return state_ == State::Connected && socket_ ? socket_->bytesAvailable() : 0;
}

qint64 AsyncClientSocket::read(char* buffer, qint64 max) {
    if (state_ != State::Connected || !socket_ || max <= 0)
        return 0;
    return std::max<qint64>(socket_->read(buffer, max), 0);
}

void AsyncClientSocket::send(QByteArrayView bytes) {
    if (state_ != State::Connected || !socket_)
        return;
    if (socket_->write(bytes.data(), bytes.size()) < 0) {
        reportError(ErrorEvent::Send, socket_->error(), socket_->errorString());
        connectionLost();
    }
}

void AsyncClientSocket::reportError(ErrorEvent kind, QAbstractSocket::SocketError error,
                                    const QString& text) {
    int code = errorCode(error);
    emit this->error(kind, code);
    if (code == 0)
        return;
    // Not silenced: end the attempt or connection, say so, then raise.
    state_ = State::Idle;
    releaseSocket(false);
    peerName_.clear();
    emit disconnected();
#ifdef Q_OS_WIN
    const QString format = QStringLiteral("Windows socket error: %1 (%2), on API '%3'");
#else
    const QString format = QStringLiteral("Socket error: %1 (%2), on API '%3'");
#endif
    throw Error(format.arg(text).arg(code).arg(QLatin1String(apiName(kind))));
}

void AsyncClientSocket::releaseSocket(bool flush) {
    QTcpSocket* s = socket_;
    socket_ = nullptr;
    if (!s)
        return;
    s->disconnect(this);
    if (flush && s->state() == QAbstractSocket::ConnectedState) {
        connect(s, &QAbstractSocket::disconnected, s, &QObject::deleteLater);
        s->disconnectFromHost(); // sends what is still queued, then closes
        if (s->state() != QAbstractSocket::UnconnectedState) {
            QTimer::singleShot(kCloseGraceMs, s, [s] {
                s->abort();
                s->deleteLater();
            });
            return;
        }
    } else {
        s->abort();
    }
    s->deleteLater();
}

} // namespace brimal::link
