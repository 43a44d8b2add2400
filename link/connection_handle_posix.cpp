#include "link/connection_handle.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace brimal::link::connection {

void applyKeepAlive(qintptr socket, const KeepAliveTimes& times) {
    const auto fd = static_cast<int>(socket);
    if (fd < 0)
        return;
    const auto set = [fd](int level, int option, int value) {
        ::setsockopt(fd, level, option, &value, sizeof value);
    };
    set(IPPROTO_TCP, TCP_KEEPIDLE, times.idleS);
    set(IPPROTO_TCP, TCP_KEEPINTVL, times.intervalS);
    set(IPPROTO_TCP, TCP_KEEPCNT, times.probes);
    set(IPPROTO_TCP, TCP_USER_TIMEOUT, times.userTimeoutMs);
}

Handle duplicate(qintptr socket) {
    const auto fd = static_cast<int>(socket);
    return fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : kNoHandle;
}

void release(Handle handle) {
    if (handle >= 0)
        ::close(static_cast<int>(handle));
}

qint64 waiting(Handle handle) {
    int n = 0;
    if (handle < 0 || ::ioctl(static_cast<int>(handle), FIONREAD, &n) != 0 || n <= 0)
        return 0;
    return n;
}

qint64 receive(Handle handle, char* buffer, qint64 max) {
    qint64 got = 0;
    while (handle >= 0 && got < max) {
        const ssize_t n = ::recv(static_cast<int>(handle), buffer + got,
                                 static_cast<size_t>(max - got), MSG_DONTWAIT);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

bool endedByReset(Handle handle) {
    // After the peer's FIN the connection waits for our close; after a reset
    // it is closed already.
    tcp_info info{};
    socklen_t length = sizeof info;
    return handle >= 0 &&
           ::getsockopt(static_cast<int>(handle), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
           info.tcpi_state == TCP_CLOSE;
}

int errorNumber(QAbstractSocket::SocketError error) {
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

} // namespace brimal::link::connection
