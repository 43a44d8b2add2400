#pragma once

// Socket addresses to and from Qt's, alike on every platform.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <QHostAddress>

#include <cstring>

namespace brimal::sim::sockets {

// `address`:`port` in `a`; the length the socket calls take with it.
inline int toSocketAddress(const QHostAddress& address, quint16 port, sockaddr_storage* a) {
    *a = {};
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(a);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &raw, sizeof raw);
        return sizeof *in6;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(a);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    return sizeof *in4;
}

[[nodiscard]] inline quint16 portOf(const sockaddr_storage& a) {
    return ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port
                                         : reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

} // namespace brimal::sim::sockets
