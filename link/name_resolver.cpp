#include "link/name_resolver.h"

#include "link/errors.h"
#include "link/system_names.h"

#include <QSocketNotifier>

#include <ares.h>
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#endif

#include <cstring>

namespace brimal::link {

struct NameResolver::Channel {
    ares_channel handle = nullptr;
};

namespace {
bool libraryReady() {
    static const bool ready = ares_library_init(ARES_LIB_INIT_ALL) == ARES_SUCCESS;
    return ready;
}

struct NameRequest {
    NameResolver* resolver;
    NameResolver::NameCallback done;
};

struct AddressesRequest {
    NameResolver* resolver;
    NameResolver::AddressesCallback done;
};
} // namespace

NameResolver::NameResolver(QObject* parent)
    : QObject(parent), channel_(std::make_unique<Channel>()) {
    timeout_.setSingleShot(true);
    connect(&timeout_, &QTimer::timeout, this,
            [this] { guarded([this] { process(ARES_SOCKET_BAD, ARES_SOCKET_BAD); }); });
    if (!libraryReady())
        return;
    ares_options options{};
    options.sock_state_cb = [](void* self, ares_socket_t fd, int readable, int writable) {
        static_cast<NameResolver*>(self)->watch(static_cast<qintptr>(fd), readable != 0,
                                                writable != 0);
    };
    options.sock_state_cb_data = this;
    if (ares_init_options(&channel_->handle, &options, ARES_OPT_SOCK_STATE_CB) != ARES_SUCCESS)
        channel_->handle = nullptr;
}

NameResolver::~NameResolver() {
    closing_ = true;
    timeout_.stop();
    // Ends every lookup: their callbacks come with ARES_EDESTRUCTION and call nobody.
    if (channel_->handle)
        ares_destroy(channel_->handle);
}

bool NameResolver::setNameServers(const QString& servers) {
    ownServers_ = channel_->handle &&
                  ares_set_servers_ports_csv(channel_->handle, servers.toLatin1().constData()) ==
                      ARES_SUCCESS;
    return ownServers_;
}

void NameResolver::lookupName(const QHostAddress& address, NameCallback done) {
    // Answers are always handed over from the event loop, never inside this
    // call, and never after the resolver is gone.
    const auto answer = [this](NameCallback callback, const QString& name) {
        QMetaObject::invokeMethod(
            this, [callback = std::move(callback), name] { guarded([&] { callback(name); }); },
            Qt::QueuedConnection);
    };
    if (system_names::namePeers() && !ownServers_ && !address.isNull()) {
        ++pending_;
        system_names::lookupName(address, this,
                                 [this, done = std::move(done)](const QString& name) {
                                     --pending_;
                                     guarded([&] { done(name); });
                                 });
        return;
    }
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (!channel_->handle || address.isNull()) {
        answer(std::move(done), {});
        return;
    }
    in_addr a4{};
    in6_addr a6{};
    const void* raw = nullptr;
    int size = 0;
    int family = 0;
    if (isV4) {
        a4.s_addr = htonl(v4);
        raw = &a4, size = sizeof a4, family = AF_INET;
    } else {
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&a6, &bytes, sizeof a6);
        raw = &a6, size = sizeof a6, family = AF_INET6;
    }
    auto* request = new NameRequest{
        this, [answer, done = std::move(done)](const QString& name) { answer(done, name); }};
    ++pending_;
    ares_gethostbyaddr(
        channel_->handle, raw, size, family,
        [](void* arg, int status, int, hostent* host) {
            const std::unique_ptr<NameRequest> r(static_cast<NameRequest*>(arg));
            --r->resolver->pending_;
            if (status == ARES_EDESTRUCTION || r->resolver->closing_)
                return;
            const bool found = status == ARES_SUCCESS && host && host->h_name;
            r->done(found ? QString::fromLocal8Bit(host->h_name) : QString());
        },
        request);
    rearmTimeout();
}

void NameResolver::lookupAddresses(const QString& host, AddressesCallback done) {
    const auto answer = [this](AddressesCallback callback, const QList<QHostAddress>& found,
                               const QString& error) {
        QMetaObject::invokeMethod(
            this,
            [callback = std::move(callback), found, error] {
                guarded([&] { callback(found, error); });
            },
            Qt::QueuedConnection);
    };
    if (const QHostAddress literal(host); !literal.isNull()) {
        answer(std::move(done), {literal}, {});
        return;
    }
    if (!channel_->handle) {
        answer(std::move(done), {}, QStringLiteral("no name resolver"));
        return;
    }
    auto* request = new AddressesRequest{
        this,
        [answer, done = std::move(done)](const QList<QHostAddress>& found, const QString& error) {
            answer(done, found, error);
        }};
    ++pending_;
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    ares_getaddrinfo(
        channel_->handle, host.toUtf8().constData(), nullptr, &hints,
        [](void* arg, int status, int, ares_addrinfo* result) {
            const std::unique_ptr<AddressesRequest> r(static_cast<AddressesRequest*>(arg));
            --r->resolver->pending_;
            QList<QHostAddress> v4, v6;
            for (const ares_addrinfo_node* n = result ? result->nodes : nullptr; n;
                 n = n->ai_next) {
                const QHostAddress address(n->ai_addr);
                if (!address.isNull() && !v4.contains(address) && !v6.contains(address))
                    (address.protocol() == QAbstractSocket::IPv4Protocol ? v4 : v6) << address;
            }
            if (result)
                ares_freeaddrinfo(result);
            if (status == ARES_EDESTRUCTION || r->resolver->closing_)
                return;
            const QList<QHostAddress> found = v4 + v6;
            r->done(found,
                    found.isEmpty() ? QString::fromLatin1(ares_strerror(status)) : QString());
        },
        request);
    rearmTimeout();
}

void NameResolver::watch(qintptr fd, bool readable, bool writable) {
    auto it = notifiers_.find(fd);
    if (!readable && !writable) {
        // c-ares closed the socket; the notifier may be the one calling us now.
        if (it != notifiers_.end()) {
            for (QSocketNotifier* n : {it->first, it->second}) {
                n->setEnabled(false);
                n->deleteLater();
            }
            notifiers_.erase(it);
        }
        return;
    }
    if (it == notifiers_.end()) {
        auto* reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        auto* writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
        connect(reader, &QSocketNotifier::activated, this,
                [this, fd] { guarded([this, fd] { process(fd, ARES_SOCKET_BAD); }); });
        connect(writer, &QSocketNotifier::activated, this,
                [this, fd] { guarded([this, fd] { process(ARES_SOCKET_BAD, fd); }); });
        it = notifiers_.insert(fd, {reader, writer});
    }
    it->first->setEnabled(readable);
    it->second->setEnabled(writable);
}

void NameResolver::process(qintptr readFd, qintptr writeFd) {
    if (!channel_->handle || closing_)
        return;
    ares_process_fd(channel_->handle, static_cast<ares_socket_t>(readFd),
                    static_cast<ares_socket_t>(writeFd));
    rearmTimeout();
}

void NameResolver::rearmTimeout() {
    timeval wait{};
    if (channel_->handle && ares_timeout(channel_->handle, nullptr, &wait))
        timeout_.start(static_cast<int>(wait.tv_sec * 1000 + (wait.tv_usec + 999) / 1000));
    else
        timeout_.stop();
}

} // namespace brimal::link
