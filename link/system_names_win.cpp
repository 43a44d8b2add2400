#include "link/system_names.h"

#include <QMetaObject>
#include <QPointer>

#include <cstring>
#include <thread>

// Winsock first: the headers after it build on its types.
#include <winsock2.h>

#include <ws2tcpip.h>

namespace brimal::link::system_names {

namespace {
// The thread that looks up may outlive whatever asked: its answer goes to
// this object, which lives as long as the process, and on to the asker only
// if it is still there.
QObject* relay() {
    static QObject* const object = new QObject;
    return object;
}

bool winsockStarted() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    return started;
}
} // namespace

bool namePeers() {
    return true;
}

void lookupName(const QHostAddress& address, QObject* context,
                std::function<void(const QString&)> done) {
    QObject* const target = relay(); // made on the caller's thread
    std::thread([target, address, asker = QPointer<QObject>(context), done = std::move(done)] {
        QString name;
        sockaddr_storage raw{};
        int size = 0;
        bool isV4 = false;
        const quint32 v4 = address.toIPv4Address(&isV4);
        if (isV4) {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&raw);
            in4->sin_family = AF_INET;
            in4->sin_addr.s_addr = htonl(v4);
            size = sizeof *in4;
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&raw);
            in6->sin6_family = AF_INET6;
            const Q_IPV6ADDR bytes = address.toIPv6Address();
            static_assert(sizeof bytes == sizeof in6->sin6_addr);
            std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
            size = sizeof *in6;
        }
        wchar_t host[NI_MAXHOST] = {};
        if (winsockStarted() && ::GetNameInfoW(reinterpret_cast<const sockaddr*>(&raw), size, host,
                                               NI_MAXHOST, nullptr, 0, NI_NAMEREQD) == 0)
            name = QString::fromWCharArray(host);
        QMetaObject::invokeMethod(
            target,
            [asker, done, name] {
                if (asker)
                    done(name);
            },
            Qt::QueuedConnection);
    }).detach();
}

} // namespace brimal::link::system_names
