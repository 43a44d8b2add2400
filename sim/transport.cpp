#include "sim/transport.h"

#include "io/no_vptr_check.h"
#include "io/socket_calls.h"
#include "sim/socket_address.h"

#include <QTimer>
#include <QTimerEvent>

namespace brimal::sim {

namespace sockets = io::sockets;

QString peerName(int fd) {
    io::Address a;
    if (!sockets::peerAddress(fd, &a))
        return QStringLiteral("?");
    const QHostAddress host(reinterpret_cast<const sockaddr*>(&a.storage));
    return QStringLiteral("%1:%2").arg(host.toString()).arg(portOf(a));
}

namespace {

std::span<const std::uint8_t> asSpan(const QByteArray& bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.constData()),
            static_cast<std::size_t>(bytes.size())};
}

// The system's text for `code` in `error`, where the caller wants it.
void tell(QString* error, int code) {
    if (error)
        *error = sockets::errorText(code);
}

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

} // namespace

void releaseFreedMemorySoon() {
    if (std::exchange(releaseScheduled, true))
        return;
    QTimer::singleShot(kReleaseDelayMs, [] {
        releaseScheduled = false;
        sockets::releaseFreedMemory();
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
    stopListening();
    int fd = -1;
    int code = 0;
    if (held_ >= 0 && address == address_ && port == port_) {
        fd = std::exchange(held_, -1);
        if (!sockets::listenOnBound(fd, kBacklog, &code)) {
            tell(error, code);
            sockets::close(fd);
            return false;
        }
    } else {
        releaseHeld();
        std::uint16_t bound = 0;
        fd = sockets::listenOn(toSocketAddress(address, port), kBacklog, &bound, &code);
        if (fd < 0) {
            tell(error, code);
            return false;
        }
        port_ = bound;
    }
    fd_ = fd;
    address_ = address;
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &Listener::acceptSome);
    return true;
}

void Listener::close() {
    stopListening();
    releaseHeld();
}

void Listener::pause() {
    if (fd_ < 0)
        return;
    stopListening();
    // Between the close and the bind the port is free for a moment: the
    // listening socket cannot share it. Should something take it in that
    // moment, the next `listen` says so.
    held_ = sockets::bindOnly(toSocketAddress(address_, port_), nullptr, nullptr);
}

void Listener::stopListening() {
    retry_.stop();
    retire(notifier_);
    if (fd_ >= 0)
        sockets::close(fd_);
    fd_ = -1;
}

void Listener::releaseHeld() {
    if (held_ >= 0)
        sockets::close(held_);
    held_ = -1;
}

void Listener::acceptSome() {
    for (int i = 0; i < kAcceptBurst && fd_ >= 0; ++i) {
        sockets::Failure failure = sockets::Failure::Other;
        const int fd = sockets::accept(fd_, &failure);
        if (fd >= 0) {
            if (onAccept_)
                onAccept_(fd);
            else
                sockets::close(fd);
            continue;
        }
        if (failure == sockets::Failure::Interrupted || failure == sockets::Failure::Aborted)
            continue;
        if (failure == sockets::Failure::OutOfResources) {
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
    readable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    connect(readable_.get(), &QSocketNotifier::activated, this, &Stream::onReadable);
}

Stream::~Stream() {
    on_ = {};
    if (fd_ >= 0) {
        readable_.reset();
        writable_.reset();
        sockets::close(fd_);
    }
}

qint64 Stream::kernelUnsent() const {
    return fd_ < 0 ? 0 : sockets::kernelUnsent(fd_);
}

void Stream::write(const QByteArray& bytes) {
    if (fd_ < 0 || closing_ || bytes.isEmpty())
        return;
    if (held_)
        out_.queue(asSpan(bytes));
    else
        settle(out_.write(fd_, asSpan(bytes)));
}

void Stream::hold(bool on) {
    held_ = on;
    if (!on)
        flush();
}

void Stream::flush() {
    if (fd_ >= 0)
        settle(out_.flush(fd_));
}

void Stream::settle(io::OutputQueue::Result result) {
    if (result == io::OutputQueue::Result::Failed) {
        finish(); // the peer is gone
        return;
    }
    const bool waiting = result == io::OutputQueue::Result::Waiting;
    if (waiting && !writable_) {
        writable_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Write);
        connect(writable_.get(), &QSocketNotifier::activated, this, &Stream::onWritable);
    }
    if (writable_)
        setEnabled(writable_.get(), waiting);
}

void Stream::setReading(bool on) {
    if (fd_ >= 0 && !closing_)
        setEnabled(readable_.get(), on);
}

void Stream::onReadable() {
    const io::ReadResult read = io::readSome(fd_, kReadChunk);
    switch (read.kind) {
    case io::ReadResult::Kind::Data:
        if (on_.received)
            on_.received(QByteArray(reinterpret_cast<const char*>(read.bytes.data()),
                                    static_cast<qsizetype>(read.bytes.size())));
        return;
    case io::ReadResult::Kind::Closed:
        setEnabled(readable_.get(), false);
        if (on_.peerFinished)
            on_.peerFinished();
        return;
    case io::ReadResult::Kind::Again:
        return;
    case io::ReadResult::Kind::Reset:
    case io::ReadResult::Kind::Failed:
        finish();
        return;
    }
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
    if (reset)
        sockets::resetOnClose(fd_);
    out_.clear();
    finish();
}

void Stream::finish() {
    if (fd_ < 0)
        return;
    // The notifiers off while the descriptor is open: one still on when the
    // other goes would be watched on a closed descriptor. This may run inside
    // one of their own signals.
    retire(readable_);
    retire(writable_);
    // Then the descriptor, before anything else: at the descriptor limit it
    // is the one free.
    sockets::close(fd_);
    fd_ = -1;
    out_.clear();
    if (on_.closed)
        on_.closed();
}

} // namespace brimal::sim
