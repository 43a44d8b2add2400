#pragma once

// The plain socket calls of the simulator's transport, as the platform makes
// them. Sockets are ints: descriptors, or Winsock SOCKETs, whose values fit.

#include <QHostAddress>
#include <QString>

namespace brimal::sim::sockets {

// What a failed call means to its caller.
enum class Failure {
    Again,          // nothing to do now; the notifier says when
    Interrupted,    // try again at once
    Aborted,        // a client that went before it was accepted
    OutOfResources, // descriptors or memory
    Other,
};

// A non-blocking listening socket bound to `address`:`port`; -1, with the
// system's text in `error`, when it cannot be made.
[[nodiscard]] int listenOn(const QHostAddress& address, quint16 port, int backlog,
                           quint16* boundPort, QString* error);
// A socket bound to `address`:`port` that does not listen: it keeps the port
// for its owner (connects to it are refused) until `listenOnBound`. -1, with
// the system's text in `error`, when it cannot be made.
[[nodiscard]] int bindOnly(const QHostAddress& address, quint16 port, quint16* boundPort,
                           QString* error);
// Makes a socket from `bindOnly` a non-blocking listening one; false, with
// the system's text in `error`, when it cannot listen.
[[nodiscard]] bool listenOnBound(int fd, int backlog, QString* error);
// A non-blocking connection from the backlog, or -1 and why.
[[nodiscard]] int accept(int listener, Failure* failure);
void close(int fd);

void setNoDelay(int fd);
// The next close sends a reset and drops what the kernel still has to send.
void resetOnClose(int fd);
// "address:port" of the peer; "?" when unknown.
[[nodiscard]] QString peerName(int fd);
// Bytes the kernel holds and has not sent yet; 0 where that is not known.
[[nodiscard]] qint64 kernelUnsent(int fd);

// How many bytes the call took or gave; -1 and why when it failed. A read of
// 0 is the end of the stream.
[[nodiscard]] qint64 send(int fd, const char* bytes, qint64 size, Failure* failure);
[[nodiscard]] qint64 receive(int fd, char* buffer, qint64 size, Failure* failure);

// Hands freed memory back to the system where the allocator keeps it.
void releaseFreedMemory();

} // namespace brimal::sim::sockets
