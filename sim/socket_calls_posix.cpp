/*
 * Makes the transport's socket calls on Linux. Sockets are created non-blocking and close-on-exec,
 * whether bound here or accepted, so that none can stall the event loop or leak into a child
 * process. listenOn is bindOnly followed by listenOnBound, which can also be called apart to keep
 * a port without listening. Failures come back as -1 or false, with errno turned into a Failure or
 * the system's text.
 */
#include "sim/socket_address.h"
#include "sim/socket_calls.h"

#include <cerrno>
#include <cstring>

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brimal::sim::sockets {

namespace {
// Must run straight after the failed call, before another one can change errno.
Failure lastFailure() {
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names have one value, a second case label would not compile.
    case EWOULDBLOCK:
#endif
        return Failure::Again;
    case EINTR:
        return Failure::Interrupted;
    case ECONNABORTED:
        return Failure::Aborted;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return Failure::OutOfResources;
    default:
        return Failure::Other;
    }
}
} // namespace

int bindOnly(const QHostAddress& address, quint16 port, quint16* boundPort, QString* error) {
    sockaddr_storage a;
    socklen_t len = static_cast<socklen_t>(toSocketAddress(address, port, &a));
    const int fd = ::socket(a.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The chain stops at the first step that fails, so errno belongs to that step. SO_REUSEADDR
    // lets the port be bound again while old connections are still in TIME_WAIT.
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        if (error)
            *error = QString::fromLocal8Bit(std::strerror(errno));
        // Closed only after the text is taken, as close may change errno.
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    // getsockname reads the buffer's size from len and overwrites it, so it is set anew. For port
    // 0 this call is what tells which port the system chose.
    len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (boundPort)
        *boundPort = portOf(a);
    return fd;
}

bool listenOnBound(int fd, int backlog, QString* error) {
    if (::listen(fd, backlog) == 0)
        return true;
    if (error)
        *error = QString::fromLocal8Bit(std::strerror(errno));
    return false;
}

int listenOn(const QHostAddress& address, quint16 port, int backlog, quint16* boundPort,
             QString* error) {
    const int fd = bindOnly(address, port, boundPort, error);
    // Covers both cases where fd is the answer: -1 with the error already set, or a socket that
    // now listens. Only a socket that is bound but cannot listen goes on to be closed.
    if (fd < 0 || listenOnBound(fd, backlog, error))
        return fd;
    ::close(fd);
    return -1;
}

int accept(int listener, Failure* failure) {
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so it is asked
    // for again.
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0 && failure)
        *failure = lastFailure();
    return fd;
}

void close(int fd) {
    ::close(fd);
}

void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void resetOnClose(int fd) {
    // Linger on with a time of zero is what turns the later close into a reset.
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

QString peerName(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return QStringLiteral("?");
    QHostAddress host(reinterpret_cast<const sockaddr*>(&a));
    return QStringLiteral("%1:%2").arg(host.toString()).arg(portOf(a));
}

qint64 kernelUnsent(int fd) {
    // Not SIOCOUTQ: that also counts bytes the peer already holds but has not
    // acknowledged yet (a delayed ACK), which a reset does not take back.
    int n = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &n) != 0)
        return 0;
    return n;
}

qint64 send(int fd, const char* bytes, qint64 size, Failure* failure) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and by
    // default end the process. The count may be less than size.
    const ssize_t n = ::send(fd, bytes, static_cast<size_t>(size), MSG_NOSIGNAL);
    if (n < 0 && failure)
        *failure = lastFailure();
    return n;
}

qint64 receive(int fd, char* buffer, qint64 size, Failure* failure) {
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(size), 0);
    if (n < 0 && failure)
        *failure = lastFailure();
    return n;
}

void releaseFreedMemory() {
    ::malloc_trim(0);
}

} // namespace brimal::sim::sockets
