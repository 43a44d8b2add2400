#include "io/socket_calls.h"

#include <cerrno>
#include <cstring>

#include <linux/sockios.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace brimal::io::sockets {

Failure lastFailure() {
    switch (errno) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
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
    case ECONNRESET:
    case EPIPE:
        return Failure::Reset;
    default:
        return Failure::Other;
    }
}

int lastError() {
    return errno;
}

QString errorText(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

int bindOnly(const Address& address, std::uint16_t* boundPort, int* error) {
    const int fd =
        ::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
        if (error)
            *error = errno;
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    if (boundPort) {
        sockaddr_storage a{};
        socklen_t length = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        *boundPort =
            ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                          : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
    }
    return fd;
}

bool listenOnBound(int fd, int backlog, int* error) {
    if (::listen(fd, backlog) == 0)
        return true;
    if (error)
        *error = errno;
    return false;
}

int listenOn(const Address& address, int backlog, std::uint16_t* boundPort, int* error) {
    const int fd = bindOnly(address, boundPort, error);
    if (fd < 0 || listenOnBound(fd, backlog, error))
        return fd;
    ::close(fd);
    return -1;
}

int accept(int listener, Failure* failure) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        if (failure)
            *failure = lastFailure();
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

int connectTo(const Address& to, int* error, const std::function<void(int)>& prepare) {
    *error = 0;
    const int fd = ::socket(to.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = errno;
        return -1;
    }
    setNoDelay(fd);
    if (prepare)
        prepare(fd);
    int rc = 0;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&to.storage), to.length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno != EINPROGRESS) {
        *error = errno;
        ::close(fd);
        return -1;
    }
    return fd;
}

int connectResult(int fd) {
    return pendingError(fd);
}

int pendingError(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return errno;
    return error;
}

void close(int fd) {
    ::close(fd);
}

void setNoDelay(int fd) {
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void resetOnClose(int fd) {
    const linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

bool peerAddress(int fd, Address* address) {
    *address = {};
    socklen_t length = sizeof address->storage;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address->storage), &length) != 0)
        return false;
    address->length = length;
    return true;
}

std::int64_t kernelUnsent(int fd) {
    // Not SIOCOUTQ: that also counts bytes the peer already holds but has not
    // acknowledged yet (a delayed ACK), which a reset does not take back.
    int n = 0;
    if (fd < 0 || ::ioctl(fd, SIOCOUTQNSD, &n) != 0)
        return 0;
    return n;
}

bool wasReset(int fd) {
    // After the peer's FIN the connection waits for our close; after a reset
    // it is closed already.
    tcp_info info{};
    socklen_t length = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

std::int64_t send(int fd, const void* bytes, std::int64_t size, Failure* failure) {
    const ssize_t n = ::send(fd, bytes, static_cast<size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && failure)
        *failure = lastFailure();
    return n;
}

std::int64_t receive(int fd, void* buffer, std::int64_t size, Failure* failure) {
    const ssize_t n = ::recv(fd, buffer, static_cast<size_t>(size), 0);
    if (n < 0 && failure)
        *failure = lastFailure();
    return n;
}

void releaseFreedMemory() {
    ::malloc_trim(0);
}

} // namespace brimal::io::sockets
