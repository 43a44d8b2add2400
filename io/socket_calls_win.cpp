#include "io/socket_calls.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <malloc.h>

#include <algorithm>

namespace brimal::io::sockets {

static_assert(sizeof(Address::Storage) == sizeof(sockaddr_storage) &&
              alignof(Address::Storage) == alignof(sockaddr_storage));

namespace {
// Winsock takes an int for a call's size.
constexpr std::int64_t kLargestCall = 1 << 30;

SOCKET socketOf(int fd) {
    return static_cast<SOCKET>(fd);
}

// Qt starts Winsock for its own sockets only.
bool winsockStarted() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}

void setNonBlocking(SOCKET s) {
    u_long on = 1;
    ::ioctlsocket(s, FIONBIO, &on);
}

std::uint16_t portOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

const sockaddr* asSockaddr(const Address& a) {
    return reinterpret_cast<const sockaddr*>(&a.storage);
}
} // namespace

Failure lastFailure() {
    switch (::WSAGetLastError()) {
    case WSAEWOULDBLOCK:
        return Failure::Again;
    case WSAEINTR:
        return Failure::Interrupted;
    case WSAECONNABORTED:
        return Failure::Aborted;
    case WSAEMFILE:
    case WSAENOBUFS:
        return Failure::OutOfResources;
    case WSAECONNRESET:
        return Failure::Reset;
    default:
        return Failure::Other;
    }
}

int lastError() {
    return ::WSAGetLastError();
}

QString errorText(int error) {
    return qt_error_string(error);
}

int bindOnly(const Address& address, std::uint16_t* boundPort, int* error) {
    if (!winsockStarted()) {
        if (error)
            *error = ::WSAGetLastError();
        return -1;
    }
    // No SO_REUSEADDR: on Windows it would let a second listener take the
    // port; a port whose old connections wait out their close binds anyway.
    const SOCKET s = ::WSASocketW(address.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET || ::bind(s, asSockaddr(address), address.length) != 0) {
        const int code = ::WSAGetLastError();
        if (error)
            *error = code;
        if (s != INVALID_SOCKET)
            ::closesocket(s);
        return -1;
    }
    setNonBlocking(s);
    if (boundPort) {
        sockaddr_storage a{};
        int length = sizeof a;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
        *boundPort = portOf(a);
    }
    return static_cast<int>(s);
}

bool listenOnBound(int fd, int backlog, int* error) {
    if (::listen(socketOf(fd), backlog) == 0)
        return true;
    if (error)
        *error = ::WSAGetLastError();
    return false;
}

int listenOn(const Address& address, int backlog, std::uint16_t* boundPort, int* error) {
    const int fd = bindOnly(address, boundPort, error);
    if (fd < 0 || listenOnBound(fd, backlog, error))
        return fd;
    ::closesocket(socketOf(fd));
    return -1;
}

int accept(int listener, Failure* failure) {
    const SOCKET s = ::accept(socketOf(listener), nullptr, nullptr);
    if (s == INVALID_SOCKET) {
        if (failure) {
            *failure = lastFailure();
            // Winsock's word for a client reset in the backlog.
            if (*failure == Failure::Reset)
                *failure = Failure::Aborted;
        }
        return -1;
    }
    setNonBlocking(s);
    setNoDelay(static_cast<int>(s));
    return static_cast<int>(s);
}

int connectTo(const Address& to, int* error, const std::function<void(int)>& prepare) {
    *error = 0;
    if (!winsockStarted()) {
        *error = ::WSAGetLastError();
        return -1;
    }
    const SOCKET s = ::WSASocketW(to.storage.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        *error = ::WSAGetLastError();
        return -1;
    }
    setNonBlocking(s);
    const int fd = static_cast<int>(s);
    setNoDelay(fd);
    if (prepare)
        prepare(fd);
    if (::connect(s, asSockaddr(to), to.length) != 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) {
        *error = ::WSAGetLastError();
        ::closesocket(s);
        return -1;
    }
    return fd;
}

int connectResult(int fd) {
    return pendingError(fd);
}

int pendingError(int fd) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(socketOf(fd), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0)
        return ::WSAGetLastError();
    return error;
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
    const linger hard{1, 0};
    ::setsockopt(socketOf(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard),
                 sizeof hard);
}

bool peerAddress(int fd, Address* address) {
    *address = {};
    int length = sizeof address->storage;
    if (::getpeername(socketOf(fd), reinterpret_cast<sockaddr*>(&address->storage), &length) != 0)
        return false;
    address->length = length;
    return true;
}

std::int64_t kernelUnsent(int) {
    // Winsock does not tell bytes queued but not sent from bytes in flight.
    return 0;
}

bool wasReset(int) {
    // Winsock tells a reset by its error, never by a read of 0.
    return false;
}

std::int64_t send(int fd, const void* bytes, std::int64_t size, Failure* failure) {
    const int n = ::send(socketOf(fd), static_cast<const char*>(bytes),
                         static_cast<int>(std::min<std::int64_t>(size, kLargestCall)), 0);
    if (n == SOCKET_ERROR) {
        if (failure)
            *failure = lastFailure();
        return -1;
    }
    return n;
}

std::int64_t receive(int fd, void* buffer, std::int64_t size, Failure* failure) {
    const int n = ::recv(socketOf(fd), static_cast<char*>(buffer),
                         static_cast<int>(std::min<std::int64_t>(size, kLargestCall)), 0);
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

} // namespace brimal::io::sockets
