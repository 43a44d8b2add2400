#pragma once

// The simulator's TCP plumbing on plain descriptors, so that it decides what
// happens at a peer's end of stream, when to stop reading, and what to do
// when the process runs out of descriptors (QTcpSocket closes on end of
// stream, dropping unsent replies; QTcpServer gives no say over accept errors).

#include "io/socket_stream.h"

#include <QBasicTimer>
#include <QByteArray>
#include <QHostAddress>
#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

namespace brimal::sim {

// "address:port" of a connected socket's peer.
[[nodiscard]] QString peerName(int fd);

// Hands the memory that clients that have gone left free back to the system,
// a moment after the last one went (the allocator keeps it otherwise).
void releaseFreedMemorySoon();

// A listening socket. Accepts a few connections per wake-up so that clients
// already connected get their turn, and pauses on a resource error (EMFILE
// and the like) instead of spinning on it.
class Listener : public QObject {
public:
    static constexpr int kAcceptBurst = 16;
    static constexpr int kAcceptRetryMs = 100;
    static constexpr int kBacklog = 128;

    explicit Listener(QObject* parent = nullptr);
    ~Listener() override;

    bool listen(const QHostAddress& address, quint16 port, QString* error);
    void close();
    // Stops listening but keeps the port until the next `listen` on it:
    // connects are refused meanwhile, and no other socket of this host (a
    // client's own port, another server's) can take it.
    void pause();
    [[nodiscard]] bool isListening() const { return fd_ >= 0; }
    [[nodiscard]] quint16 port() const { return port_; }
    // Accepts that failed for want of descriptors or memory.
    [[nodiscard]] qint64 failedAccepts() const { return failedAccepts_; }
    // Gets each accepted descriptor (non-blocking, close-on-exec) to own.
    void setAcceptHandler(std::function<void(int fd)> handler) { onAccept_ = std::move(handler); }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void acceptSome();
    void stopListening();
    void releaseHeld();

    int fd_ = -1;
    quint16 port_ = 0;
    QHostAddress address_; // of the last listen
    int held_ = -1;        // bound to address_:port_, not listening: the port kept while paused
    qint64 failedAccepts_ = 0;
    std::unique_ptr<QSocketNotifier> notifier_;
    QBasicTimer retry_; // no QObject of its own: one listener per module
    std::function<void(int)> onAccept_;
};

// One connected TCP socket on io/'s socket layer. Writes go to the kernel at
// once; what it does not take waits here. Reading delivers at most kReadChunk bytes per wake-up and
// can be paused, which leaves the peer's data in the kernel (TCP flow control
// then holds the peer back).
class Stream : public QObject {
public:
    static constexpr qsizetype kReadChunk = 512;

    struct Handlers {
        std::function<void(const QByteArray&)> received;
        std::function<void()> peerFinished; // end of stream; writing still works
        std::function<void()> written;      // queued output went out
        std::function<void()> closed;       // the descriptor is gone (once)
    };

    Stream(int fd, Handlers handlers, QObject* parent = nullptr);
    ~Stream() override;

    [[nodiscard]] bool isOpen() const { return fd_ >= 0; }
    [[nodiscard]] const QString& peer() const { return peer_; }
    // Bytes written here that the kernel has not taken yet.
    [[nodiscard]] qint64 unsent() const { return static_cast<qint64>(out_.size()); }
    // Bytes the kernel holds and has not sent yet (SIOCOUTQNSD); on loopback
    // everything sent has reached the peer.
    [[nodiscard]] qint64 kernelUnsent() const;

    void write(const QByteArray& bytes);
    // While held, writes only queue; one send per batch of replies.
    void hold(bool on);
    void setReading(bool on);
    // Hands the kernel what it takes now.
    void flush();
    // Closes once every queued byte is with the kernel; reads nothing more.
    void closeWhenWritten();
    // Closes now, dropping what is queued here; `reset` drops the kernel's
    // queue too and tells the peer with a reset.
    void abort(bool reset);

private:
    void onReadable();
    void onWritable();
    // Follows what the kernel did with the output: the writable notifier
    // on while something waits, the end when the peer has gone.
    void settle(io::OutputQueue::Result result);
    void finish();

    int fd_;
    Handlers on_;
    QString peer_;
    io::OutputQueue out_;
    bool closing_ = false;
    bool held_ = false;
    std::unique_ptr<QSocketNotifier> readable_;
    // Made the first time the kernel does not take everything: most clients
    // never need it.
    std::unique_ptr<QSocketNotifier> writable_;
};

} // namespace brimal::sim
