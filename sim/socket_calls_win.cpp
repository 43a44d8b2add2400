/*
 * Makes the same socket calls through Winsock. bindOnly starts Winsock before it creates a socket,
 * and the other calls work on sockets that came from it or from accept. Handles travel as ints and
 * are widened again by socketOf at each call, while INVALID_SOCKET and SOCKET_ERROR become -1.
 * Errors are read from WSAGetLastError, not errno.
 */
#include "sim/socket_address.h"
#include "sim/socket_calls.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <malloc.h>

#include <algorithm>

namespace brimal::sim::sockets {

namespace {
// Winsock takes an int for a call's size.
constexpr qint64 kLargestCall = 1 << 30;

// An fd of -1 widens to INVALID_SOCKET, so a call on it fails instead of reaching some other
// socket.
SOCKET socketOf(int fd) {
    return static_cast<SOCKET>(fd);
}

// Qt starts Winsock for its own sockets only.
bool winsockStarted() {
    // The static runs WSAStartup once, on the first call, and keeps the answer: a failed start is
    // not tried again.
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

// Must come straight after the failed call, since a later one may replace the thread's last error.
Failure lastFailure() {
    switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
        return Failure::Again;
    case WSAEINTR:
        return Failure::Interrupted;
    case WSAECONNABORTED:
    case WSAECONNRESET: // Winsock's word for a client reset in the backlog
        return Failure::Aborted;
    case WSAEMFILE:
    case WSAENOBUFS:
        return Failure::OutOfResources;
    default:
        return Failure::Other;
    }
}

// Neither WSASocketW nor accept takes a flag for this, so bindOnly and accept each call it before
// they hand a socket out.
void setNonBlocking(SOCKET s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}
} // namespace

int bindOnly(const QHostAddress& address, quint16 port, quint16* boundPort, QString* error) {
    if (!winsockStarted()) {
        if (error)
            *error = qt_error_string(::WSAGetLastError());
        return -1;
    }
    sockaddr_storage a;
    int len = toSocketAddress(address, port, &a);
    // No SO_REUSEADDR: on Windows it would let a second listener take the
    // port; a port whose old connections wait out their close binds anyway.
    const SOCKET s = ::WSASocketW(a.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0) {
        // Saved first, because making the text or closing the socket may change the last error.
        const int code = ::WSAGetLastError();
        if (error)
            *error = qt_error_string(code);
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return -1;
    }
    setNonBlocking(s);
    // len goes in as the buffer's size and comes out as the address's length, so it is set back to
    // the full size. With port 0 the system's choice is learned here.
    len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    if (boundPort)
        *boundPort = portOf(a);
    return static_cast<int>(s);
}

bool listenOnBound(int fd, int backlog, QString* error) {
    if (::listen(socketOf(fd), backlog) == 0)
        return true;
    if (error)
        *error = qt_error_string(::WSAGetLastError());
    return false;
}

int listenOn(const QHostAddress& address, quint16 port, int backlog, quint16* boundPort,
             QString* error) {
    const int fd = bindOnly(address, port, boundPort, error);
    // Either nothing was bound and fd is -1, or the socket listens and the caller owns it.
    // Otherwise the socket is closed below, which also gives up the port.
    if (fd < 0 || listenOnBound(fd, backlog, error))
        return fd;
    ::closesocket(socketOf(fd));
    return -1;
}

int accept(int listener, Failure* failure) {
    const SOCKET s = ::accept(socketOf(listener), nullptr, nullptr);
    // SOCKET is unsigned, so a test for less than zero would never be true; failure has to be
    // compared by name and turned into -1.
    if (s == INVALID_SOCKET) {
        if (failure)
            *failure = lastFailure();
        return -1;
    }
    setNonBlocking(s);
    return static_cast<int>(s);
}

void close(int fd) {
    ::closesocket(socketOf(fd));
}

void setNoDelay(int fd) {
    const BOOL on = TRUE;
    ::setsockopt(socketOf(fd), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                 sizeof on);
}

void resetOnClose(int fd) {
    // The first field switches lingering on and the second gives it zero seconds, which makes
    // closesocket abort the connection.
    const linger hard{1, 0};
    ::setsockopt(socketOf(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof hard);
}

QString peerName(int fd) {
    sockaddr_storage a{};
    int len = sizeof a;
    if (::getpeername(socketOf(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return QStringLiteral("?");
    QHostAddress host(reinterpret_cast<const sockaddr*>(&a));
    return QStringLiteral("%1:%2").arg(host.toString()).arg(portOf(a));
}

qint64 kernelUnsent(int) {
    // Winsock does not tell bytes queued but not sent from bytes in flight.
    return 0;
}

qint64 send(int fd, const char* bytes, qint64 size, Failure* failure) {
    // A larger size is cut to 1073741824 bytes before the cast: 3 GiB would not fit an int. The
    // caller sees from the returned count that the rest is still to be sent.
    const int n =
        ::send(socketOf(fd), bytes, static_cast<int>(std::min<qint64>(size, kLargestCall)), 0);
    if (n == SOCKET_ERROR) {
        if (failure)
            *failure = lastFailure();
        return -1;
    }
    return n;
}

qint64 receive(int fd, char* buffer, qint64 size, Failure* failure) {
    const int n = ::recv(socketOf(fd), buffer, static_cast<int>(size), 0);
    // Only SOCKET_ERROR is a failure; 0 passes through as the end of the stream and leaves failure
    // untouched.
    if (n == SOCKET_ERROR) {
        if (failure)
            *failure = lastFailure();
        return -1;
    }
    return n;
}

void releaseFreedMemory() {
    ::_heapmin();
}

} // namespace brimal::sim::sockets
