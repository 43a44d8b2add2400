/*
 * Turns a Qt address and port into the structure the socket calls take, and reads the port back
 * out of one. The address family selects the IPv4 or IPv6 layout, and ports are swapped between
 * host and network byte order.
 */
#pragma once

// Socket addresses to and from Qt's, alike on every platform.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "io/socket_calls.h"

#include <QHostAddress>

#include <cstring>

namespace brimal::sim {

// `address`:`port` as the socket calls take it.
[[nodiscard]] inline io::Address toSocketAddress(const QHostAddress& address, quint16 port) {
    io::Address a;
    // Every protocol other than IPv6 takes the IPv4 path below.
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR raw = address.toIPv6Address();
        // Qt gives these 16 bytes in network order already, so they are copied unswapped; the IPv4
        // address is a host-order number and needs htonl.
        std::memcpy(&in6->sin6_addr, &raw, sizeof raw);
        a.length = sizeof *in6;
        return a;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(port);
    in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    a.length = sizeof *in4;
    return a;
}

[[nodiscard]] inline quint16 portOf(const io::Address& a) {
    return ntohs(a.storage.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&a.storage)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&a.storage)->sin_port);
}

} // namespace brimal::sim
