#include "sim/transport.h"

#include "io/no_vptr_check.h"
#include "sim/socket_calls.h"

#include <QTimer>
#include <QTimerEvent>

namespace brimal::sim {

QString peerName(int fd) {
    return sockets::peerName(fd);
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
    if (held_ >= 0 && address == address_ && port == port_) {
        fd = std::exchange(held_, -1);
        if (!sockets::listenOnBound(fd, kBacklog, error)) {
            sockets::close(fd);
            return false;
        }
    } else {
        releaseHeld();
        fd = sockets::listenOn(address, port, kBacklog, &port_, error);
        if (fd < 0)
            return false;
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
    held_ = sockets::bindOnly(address_, port_, nullptr, nullptr);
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
    sockets::setNoDelay(fd_);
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
        sockets::Failure failure = sockets::Failure::Other;
        const qint64 n = sockets::send(fd_, out_.constData() + outAt_, unsent(), &failure);
        if (n < 0) {
            if (failure == sockets::Failure::Interrupted)
                continue;
            if (failure == sockets::Failure::Again)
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
    sockets::Failure failure = sockets::Failure::Other;
    const qint64 n = sockets::receive(fd_, buf, sizeof buf, &failure);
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
    if (failure != sockets::Failure::Again && failure != sockets::Failure::Interrupted)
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
        sockets::resetOnClose(fd_);
    }
    out_.clear();
    outAt_ = 0;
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
    outAt_ = 0;
    if (on_.closed)
        on_.closed();
}

} // namespace brimal::sim
