#include "sim/transport.h"

#include "io/no_vptr_check.h"

#include <cerrno>
#include <cstring>

#include <QTimer>
#include <QTimerEvent>

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brimal::sim {

QString peerName(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return QStringLiteral("?");
    QHostAddress host(reinterpret_cast<const sockaddr*>(&a));
    const quint16 port = a.ss_family == AF_INET6
                             ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    return QStringLiteral("%1:%2").arg(host.toString()).arg(port);
}

namespace {

constexpr int kReleaseDelayMs = 1000;
bool releaseScheduled = false;

// Every call on a notifier goes through these two (see io/no_vptr_check.h).
BRIMAL_NO_VPTR_CHECK void setEnabled(QSocketNotifier* notifier, bool on) {
    notifier->setEnabled(on);
}

// Disables a notifier and deletes it once back in the event loop: this may
// run inside one of its own signals.
BRIMAL_NO_VPTR_CHECK void retire(std::unique_ptr<QSocketNotifier>& notifier) {
    if (!notifier)
        return;
    notifier->setEnabled(false);
    notifier.release()->deleteLater();
}

[[nodiscard]] bool outOfResources(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

} // namespace

void releaseFreedMemorySoon() {
    if (std::exchange(releaseScheduled, true))
        return;
    QTimer::singleShot(kReleaseDelayMs, [] {
        releaseScheduled = false;
        ::malloc_trim(0);
    });
}

Listener::Listener(QObject* parent) : QObject(parent) {}

// The retry is the listener's one timer; the event is not even looked at,
// as it may come when descriptors have run out (see setEnabled above).
void Listener::timerEvent(QTimerEvent*) {
    retry_.stop();
    if (notifier_)
        setEnabled(notifier_.get(), true);
}

Listener::~Listener() {
    close();
}

bool Listener::listen(const QHostAddress& address, quint16 port, QString* error) {
    close();
    sockaddr_storage a{};
    socklen_t len = 0;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &raw, sizeof raw);
        len = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&a);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        len = sizeof *in4;
    }
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, kBacklog) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    fd_ = fd;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &Listener::acceptSome);
    return true;
}

void Listener::close() {
    retry_.stop();
    retire(notifier_);
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void Listener::acceptSome() {
    for (int i = 0; i < kAcceptBurst && fd_ >= 0; ++i) {
        const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            if (onAccept_)
                onAccept_(fd);
            else
                ::close(fd);
            continue;
        }
        if (errno == EINTR || errno == ECONNABORTED)
            continue;
        if (outOfResources(errno)) {
            // The waiting clients stay in the backlog until descriptors are
            // free again; retrying at once would only spin.
            ++failedAccepts_;
            setEnabled(notifier_.get(), false);
            retry_.start(kAcceptRetryMs, this);
        }
        return;
    }
}

Stream::Stream(int fd, Handlers handlers, QObject* parent)
    : QObject(parent), fd_(fd), on_(std::move(handlers)), peer_(peerName(fd)) {
    const int on = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    readable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, &Stream::onReadable);
}

Stream::~Stream() {
    on_ = {};
    if (fd_ >= 0) {
        readable_.reset();
        writable_.reset();
        ::close(fd_);
    }
}

qint64 Stream::kernelUnsent() const {
    // Not SIOCOUTQ: that also counts bytes the peer already holds but has not
    // acknowledged yet (a delayed ACK), which a reset does not take back.
    int n = 0;
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQNSD, &n) != 0)
        return 0;
    return n;
}

void Stream::write(const QByteArray& bytes) {
    if (fd_ < 0 || closing_ || bytes.isEmpty())
        return;
    if (unsent() == 0) {
        out_ = bytes;
        outAt_ = 0;
    } else {
        if (outAt_ > out_.size() / 2) {
            out_.remove(0, outAt_);
            outAt_ = 0;
        }
        out_ += bytes;
    }
    if (!held_)
        flush();
}

void Stream::hold(bool on) {
    held_ = on;
    if (!on)
        flush();
}

void Stream::flush() {
    while (fd_ >= 0 && unsent() > 0) {
        const ssize_t n =
            ::send(fd_, out_.constData() + outAt_, static_cast<size_t>(unsent()), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                break;
            finish(); // the peer is gone
            return;
        }
        outAt_ += n;
    }
    if (fd_ < 0)
        return;
    if (unsent() == 0) {
        out_.clear();
        outAt_ = 0;
    }
    if (unsent() > 0 && !writable_) {
        writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        connect(writable_.get(), &QSocketNotifier::activated, this, &Stream::onWritable);
    }
    if (writable_)
        setEnabled(writable_.get(), unsent() > 0);
}

void Stream::setReading(bool on) {
    if (fd_ >= 0 && !closing_)
        setEnabled(readable_.get(), on);
}

void Stream::onReadable() {
    char buf[kReadChunk];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
        if (on_.received)
            on_.received(QByteArray(buf, n));
        return;
    }
    if (n == 0) {
        setEnabled(readable_.get(), false);
        if (on_.peerFinished)
            on_.peerFinished();
        return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        finish();
}

void Stream::onWritable() {
    flush();
    if (fd_ < 0)
        return;
    if (closing_ && unsent() == 0) {
        finish();
        return;
    }
    if (on_.written)
        on_.written();
}

void Stream::closeWhenWritten() {
    if (fd_ < 0)
        return;
    closing_ = true;
    setEnabled(readable_.get(), false);
    flush();
    if (fd_ >= 0 && unsent() == 0)
        finish();
}

void Stream::abort(bool reset) {
    if (fd_ < 0)
        return;
    if (reset) {
        const linger hard{1, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    out_.clear();
    outAt_ = 0;
    finish();
}

void Stream::finish() {
    if (fd_ < 0)
        return;
    // The descriptor first: at the descriptor limit it is the one free.
    ::close(fd_);
    fd_ = -1;
    // This may run inside one of the notifiers' own signals.
    retire(readable_);
    retire(writable_);
    out_.clear();
    outAt_ = 0;
    if (on_.closed)
        on_.closed();
}

} // namespace brimal::sim
