// SIO_TCP_INFO came with Windows 10 1703; the headers show it from there on.
#ifndef NTDDI_VERSION
#define NTDDI_VERSION 0x0A000003
#endif

#include "link/connection_handle.h"

// Winsock first: the headers after it build on its types.
#include <winsock2.h>

#include <mstcpip.h>
#include <ws2tcpip.h>

#include <algorithm>

namespace brimal::link::connection {

namespace {
// Options of newer Windows that older headers lack; where the running
// system does not know one, setting it fails and changes nothing.
constexpr int kTcpMaxRetransmitS = 5;   // TCP_MAXRT
constexpr int kTcpMaxRetransmitMs = 14; // TCP_MAXRTMS
constexpr int kTcpKeepAliveCount = 16;  // TCP_KEEPCNT

SOCKET socketOf(Handle handle) {
    return static_cast<SOCKET>(handle);
}

bool setTcpOption(SOCKET s, int option, DWORD value) {
    return ::setsockopt(s, IPPROTO_TCP, option, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
}
} // namespace

void applyKeepAlive(qintptr socket, const KeepAliveTimes& times) {
    if (socket < 0)
        return;
    const SOCKET s = socketOf(socket);
    // The idle time and the interval: every Windows has this one.
    tcp_keepalive values{};
    values.onoff = 1;
    values.keepalivetime = static_cast<ULONG>(times.idleS) * 1000;
    values.keepaliveinterval = static_cast<ULONG>(times.intervalS) * 1000;
    DWORD returned = 0;
    ::WSAIoctl(s, SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0, &returned, nullptr,
               nullptr);
    // Without it Windows sends a fixed number of probes.
    setTcpOption(s, kTcpKeepAliveCount, static_cast<DWORD>(times.probes));
    // The user timeout's counterpart: how long unacknowledged data is sent
    // again before the connection is given up; in seconds where milliseconds
    // are not known, rounded up so that it is never shorter.
    if (!setTcpOption(s, kTcpMaxRetransmitMs, static_cast<DWORD>(times.userTimeoutMs)))
        setTcpOption(s, kTcpMaxRetransmitS, static_cast<DWORD>((times.userTimeoutMs + 999) / 1000));
}

Handle duplicate(qintptr socket) {
    if (socket < 0)
        return kNoHandle;
    WSAPROTOCOL_INFOW info{};
    if (::WSADuplicateSocketW(socketOf(socket), ::GetCurrentProcessId(), &info) != 0)
        return kNoHandle;
    const SOCKET copy = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO,
                                     &info, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    return copy == INVALID_SOCKET ? kNoHandle : static_cast<Handle>(copy);
}

void release(Handle handle) {
    if (handle >= 0)
        ::closesocket(socketOf(handle));
}

qint64 waiting(Handle handle) {
    u_long n = 0;
    if (handle < 0 || ::ioctlsocket(socketOf(handle), FIONREAD, &n) != 0)
        return 0;
    return static_cast<qint64>(n);
}

qint64 receive(Handle handle, char* buffer, qint64 max) {
    // Winsock has no MSG_DONTWAIT, and the duplicate may be a blocking
    // socket: never ask for more than the kernel says it holds.
    qint64 got = 0;
    while (handle >= 0 && got < max) {
        const qint64 ready = std::min(waiting(handle), max - got);
        if (ready <= 0)
            break;
        const int n = ::recv(socketOf(handle), buffer + got, static_cast<int>(ready), 0);
        if (n <= 0)
            break;
        got += n;
    }
    return got;
}

bool endedByReset(Handle handle) {
    if (handle < 0)
        return false;
    // Where the system tells the connection's state: after the peer's FIN it
    // waits for our close, after a reset it is closed already.
    DWORD version = 0;
    TCP_INFO_v0 info{};
    DWORD returned = 0;
    if (::WSAIoctl(socketOf(handle), SIO_TCP_INFO, &version, sizeof version, &info, sizeof info,
                   &returned, nullptr, nullptr) == 0)
        return info.State == TCPSTATE_CLOSED;
    // Elsewhere the connection says so itself once nothing is left to read:
    // end of stream after a close, an error after a reset.
    // A peek that could wait is never made.
    if (waiting(handle) > 0)
        return false;
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(socketOf(handle), &readable);
    timeval now{};
    if (::select(0, &readable, nullptr, nullptr, &now) != 1)
        return false;
    char byte = 0;
    const int n = ::recv(socketOf(handle), &byte, 1, MSG_PEEK);
    if (n != SOCKET_ERROR)
        return false;
    const int error = ::WSAGetLastError();
    return error == WSAECONNRESET || error == WSAECONNABORTED;
}

int errorNumber(QAbstractSocket::SocketError error) {
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        return WSAECONNREFUSED;
    case QAbstractSocket::RemoteHostClosedError:
        return WSAECONNRESET;
    case QAbstractSocket::HostNotFoundError:
        return WSAEHOSTUNREACH;
    case QAbstractSocket::SocketTimeoutError:
        return WSAETIMEDOUT;
    case QAbstractSocket::NetworkError:
        return WSAENETUNREACH;
    case QAbstractSocket::SocketAccessError:
        return WSAEACCES;
    case QAbstractSocket::SocketResourceError:
        return WSAENOBUFS;
    default:
        return WSASYSCALLFAILURE;
    }
}

} // namespace brimal::link::connection
