#pragma once

// SIO_TCP_INFO came with Windows 10 1703; the headers show it from there on.
#if defined(_WIN32) && !defined(NTDDI_VERSION)
#define NTDDI_VERSION 0x0A000003
#endif

// Blocking loopback sockets for tests that need a peer outside Qt (on a
// thread of its own, or with options Qt does not offer), on either platform.

#include <QByteArray>
#include <QtGlobal>

#ifdef _WIN32
// Winsock first: the headers after it build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <cerrno>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace brimal::test::plain {

// Descriptors, or Winsock SOCKETs, whose values fit.
using Socket = int;

inline void startSockets() {
#ifdef _WIN32
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
#endif
}

inline void close(Socket s) {
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(s));
#else
    ::close(s);
#endif
}

inline sockaddr_in loopback(quint16 port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A listening socket on 127.0.0.1 and a kernel-chosen port, told in `port`.
inline Socket listenOnLoopback(quint16* port) {
    startSockets();
    const auto s = static_cast<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in a = loopback(0);
    socklen_t size = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(s, 1);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    *port = ntohs(a.sin_port);
    return s;
}

inline Socket accept(Socket listener) {
    return static_cast<Socket>(::accept(listener, nullptr, nullptr));
}

// A connected client, or -1.
inline Socket connectToLoopback(quint16 port) {
    startSockets();
    const auto s = static_cast<Socket>(::socket(AF_INET, SOCK_STREAM, 0));
    const sockaddr_in a = loopback(port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

// One send: how many bytes the kernel took, or a negative number.
inline qint64 send(Socket s, const char* bytes, qint64 size) {
#ifdef _WIN32
    return ::send(s, bytes, static_cast<int>(size), 0);
#else
    return ::send(s, bytes, static_cast<size_t>(size), MSG_NOSIGNAL);
#endif
}

// One receive: bytes read, 0 at the end of stream, negative on an error.
inline qint64 receive(Socket s, char* buffer, qint64 size) {
#ifdef _WIN32
    return ::recv(s, buffer, static_cast<int>(size), 0);
#else
    return ::recv(s, buffer, static_cast<size_t>(size), 0);
#endif
}

// Whether the last failed call was a reset by the peer.
inline bool lastFailureWasReset() {
#ifdef _WIN32
    return ::WSAGetLastError() == WSAECONNRESET;
#else
    return errno == ECONNRESET;
#endif
}

inline void setReceiveTimeout(Socket s, int seconds) {
#ifdef _WIN32
    const DWORD ms = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
#else
    const timeval tv{seconds, 0};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
#endif
}

// Ends the stream towards the peer; reading goes on.
inline void shutdownSending(Socket s) {
#ifdef _WIN32
    ::shutdown(s, SD_SEND);
#else
    ::shutdown(s, SHUT_WR);
#endif
}

// The next close sends a reset.
inline void resetOnClose(Socket s) {
    const linger hard{1, 0};
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&hard), sizeof hard);
}

// Bytes sent that the peer has not acknowledged yet; -1 when the system
// does not say.
inline qint64 unacknowledged(Socket s) {
#ifdef _WIN32
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(s, SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned,
                   nullptr, nullptr) != 0)
        return -1;
    return info.BytesInFlight;
#else
    int n = 0;
    if (::ioctl(s, SIOCOUTQ, &n) != 0)
        return -1;
    return n;
#endif
}

// Bytes received that wait in the kernel to be read; -1 when the system does
// not say.
inline qint64 waitingToBeRead(Socket s) {
#ifdef _WIN32
    u_long n = 0;
    if (::ioctlsocket(s, FIONREAD, &n) != 0)
        return -1;
    return static_cast<qint64>(n);
#else
    int n = 0;
    if (::ioctl(s, FIONREAD, &n) != 0)
        return -1;
    return n;
#endif
}

// Whether this Windows program runs under wine, whose Winsock lacks some of
// Windows' calls (SIO_TCP_INFO among them).
inline bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

} // namespace brimal::test::plain
