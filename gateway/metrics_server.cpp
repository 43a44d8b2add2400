#include "gateway/metrics_server.h"

#include "gateway/descriptor_reserve.h"
#include "gateway/metrics.h"

#include <QHostAddress>
#include <QSocketNotifier>

#include <microhttpd.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace brimal::gateway {

namespace {

constexpr char kNotFound[] = "Not found: the metrics are at /metrics\n";
constexpr char kNotAllowed[] = "Method not allowed: GET or HEAD only\n";
constexpr char kBusy[] = "Service unavailable: too many answers under way\n";
constexpr int kAcceptsPerTurn = 64;
constexpr int kAcceptAgainMs = 100;

MHD_Result answer(MHD_Connection* connection, unsigned status, const char* text,
                  const char* allow = nullptr) {
    MHD_Response* response = MHD_create_response_from_buffer(
        std::strlen(text), const_cast<char*>(text), MHD_RESPMEM_PERSISTENT);
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, "text/plain; charset=utf-8");
    if (allow)
        MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, allow);
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

QString hostPort(const QString& host, quint16 port) {
    const bool v6 = QHostAddress(host).protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? u'[' + host + u']' : host) + u':' + QString::number(port);
}

} // namespace

// What a connection is reading: a text or a stream, with the peer it goes to.
struct MetricsServer::Body {
    MetricsServer* server = nullptr;
    Peer* peer = nullptr;
    QByteArray bytes;
    bool held = false; // counted in textsHeld_
    std::unique_ptr<HttpStream> stream;
};

// libmicrohttpd's callbacks, with the server's inside.
struct MetricsHandler {
    using Body = MetricsServer::Body;
    using Peer = MetricsServer::Peer;

    static ssize_t read(void* cls, uint64_t pos, char* buf, size_t max) {
        auto* body = static_cast<Body*>(cls);
        MetricsServer* server = body->server;
        std::size_t n = 0;
        if (body->stream) {
            if (!body->peer || body->peer->dropped)
                return MHD_CONTENT_READER_END_WITH_ERROR;
            n = body->stream->read(buf, max);
            if (n == 0) {
                // Nothing due: it waits until wakeStreams().
                MHD_suspend_connection(body->peer->connection);
                body->peer->suspended = true;
                return 0;
            }
        } else {
            const auto size = static_cast<uint64_t>(body->bytes.size());
            if (pos >= size)
                return MHD_CONTENT_READER_END_OF_STREAM;
            n = static_cast<std::size_t>(std::min<uint64_t>(max, size - pos));
            std::memcpy(buf, body->bytes.constData() + pos, n);
        }
        if (body->peer && n > 0)
            body->peer->lastProgress = server->now();
        return static_cast<ssize_t>(n);
    }

    static void release(void* cls) {
        auto* body = static_cast<Body*>(cls);
        if (body->held)
            --body->server->textsHeld_;
        if (body->stream)
            --body->server->streams_;
        if (body->peer)
            body->peer->body = nullptr;
        delete body;
    }

    static MHD_Result queue(MetricsServer* server, MHD_Connection* connection, Peer* peer,
                            std::unique_ptr<Body> body, const char* contentType) {
        body->server = server;
        body->peer = peer;
        const bool stream = body->stream != nullptr;
        const uint64_t size = stream ? MHD_SIZE_UNKNOWN : static_cast<uint64_t>(body->bytes.size());
        MHD_Response* response =
            MHD_create_response_from_callback(size, 64 * 1024, &read, body.get(), &release);
        if (!response)
            return MHD_NO;
        Body* raw = body.release();
        if (raw->held)
            ++server->textsHeld_;
        if (stream)
            ++server->streams_;
        if (peer) {
            peer->body = raw;
            peer->lastProgress = server->now();
        }
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, contentType);
        MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
        // Nothing of the page comes from elsewhere, and nothing may frame it.
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'self'; frame-ancestors 'none'");
        if (stream)
            MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
        MHD_destroy_response(response);
        return queued;
    }

    // Room for one more text: a free place, or one whose reader has stalled
    // for kStalledMs (or a quarter of the write timeout, when shorter).
    static bool roomForText(MetricsServer* server) {
        if (server->textsHeld_ < MetricsServer::kTextsHeld)
            return true;
        const qint64 now = server->now();
        Peer* slowest = nullptr;
        for (Peer& p : server->peers_)
            if (!p.dropped && p.body && p.body->held &&
                (!slowest || p.lastProgress < slowest->lastProgress))
                slowest = &p;
        const qint64 stalled =
            std::min<qint64>(MetricsServer::kStalledMs, server->address_.writeTimeoutMs / 4);
        if (!slowest || now - slowest->lastProgress < stalled)
            return false;
        // Its text goes with its connection; its place is free from now on.
        slowest->body->held = false;
        --server->textsHeld_;
        server->drop(*slowest);
        return true;
    }

    // Answers at the first call, before any body the client sends: no
    // request here has one worth reading, and libmicrohttpd closes the
    // connection after the answer when a body was left unread.
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char*, size_t*, void**) {
        auto* server = static_cast<MetricsServer*>(cls);
        Peer* peer = server->peerOf(connection);
        if (peer)
            peer->inRequest = true;
        const bool metrics = std::strcmp(url, "/metrics") == 0;
        const QByteArray path(url);
        if (!metrics && !(server->serves_ && server->serves_(path)))
            return answer(connection, MHD_HTTP_NOT_FOUND, kNotFound);
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kNotAllowed, "GET, HEAD");
        HttpAnswer page;
        if (!metrics)
            page = server->pages_(path);
        try {
            auto body = std::make_unique<Body>();
            const char* type = kMetricsContentType;
            if (metrics) {
                if (!roomForText(server))
                    return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
                body->bytes = server->render_();
                body->held = true;
            } else {
                type = page.contentType;
                switch (page.kind) {
                case HttpAnswer::Kind::NotFound:
                    break;
                case HttpAnswer::Kind::Fixed:
                    body->bytes = page.bytes;
                    break;
                case HttpAnswer::Kind::Text:
                    if (!roomForText(server))
                        return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
                    body->bytes = page.bytes;
                    body->held = true;
                    break;
                case HttpAnswer::Kind::Stream:
                    if (server->streams_ >= MetricsServer::kStreams || !peer)
                        return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
                    body->stream = std::move(page.stream);
                    break;
                }
            }
            return queue(server, connection, peer, std::move(body), type);
        } catch (...) {
            return MHD_NO; // out of memory: this connection ends, the gateway goes on
        }
    }

    // An answer is through: the connection's next head has its own deadline.
    static void onCompleted(void* cls, MHD_Connection* connection, void**,
                            MHD_RequestTerminationCode) {
        auto* server = static_cast<MetricsServer*>(cls);
        if (Peer* peer = server->peerOf(connection)) {
            peer->inRequest = false;
            peer->headSince = server->now();
        }
    }

    static void onConnection(void* cls, MHD_Connection* connection, void** context,
                             MHD_ConnectionNotificationCode code) {
        auto* server = static_cast<MetricsServer*>(cls);
        if (code == MHD_CONNECTION_NOTIFY_STARTED) {
            const MHD_ConnectionInfo* info =
                MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
            for (Peer& p : server->peers_)
                if (info && p.fd == info->connect_fd && !p.connection) {
                    p.connection = connection;
                    *context = &p;
                }
            return;
        }
        if (*context)
            server->forget(static_cast<Peer*>(*context));
        *context = nullptr;
    }
};

MetricsServer::MetricsServer(Render render, QObject* parent)
    : QObject(parent), render_(std::move(render)) {
    clock_.start();
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &MetricsServer::serve);
    deadlines_.setSingleShot(true);
    connect(&deadlines_, &QTimer::timeout, this, &MetricsServer::serve);
    acceptAgain_.setSingleShot(true);
    connect(&acceptAgain_, &QTimer::timeout, this, [this] {
        if (listenNotifier_)
            listenNotifier_->setEnabled(true);
        acceptSome();
        serve();
    });
    (void)DescriptorReserve::instance();
}

MetricsServer::~MetricsServer() {
    close();
}

QString MetricsServer::addressText() const {
    return hostPort(address_.host, address_.port);
}

MetricsServer::Listener MetricsServer::open(const MetricsConfig& address) {
    Listener opened;
    const QHostAddress host(address.host);
    const bool v6 = host.protocol() == QAbstractSocket::IPv6Protocol;
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(address.port);
        const Q_IPV6ADDR bytes = host.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, sizeof bytes.c);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(address.port);
        in4->sin_addr.s_addr = htonl(host.toIPv4Address());
        length = sizeof *in4;
    }
    const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        opened.error = errno;
        opened.step = QStringLiteral("socket");
        return opened;
    }
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const auto fail = [&](const char* step) {
        opened.error = errno;
        opened.step = QString::fromLatin1(step);
        ::close(fd);
        return opened;
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), length) != 0)
        return fail("bind");
    if (::listen(fd, SOMAXCONN) != 0)
        return fail("listen");
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0)
        return fail("getsockname");
    opened.port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                           : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    opened.fd = fd;
    return opened;
}

bool MetricsServer::start(const Listener& listener, const MetricsConfig& address, QString* step) {
    // Connections come from acceptSome(); libmicrohttpd's own limits stand
    // above ours, so that a connection just dropped and not yet closed never
    // keeps the one that took its place out.
    const bool v6 = QHostAddress(address.host).protocol() == QAbstractSocket::IPv6Protocol;
    MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_USE_NO_LISTEN_SOCKET | MHD_ALLOW_SUSPEND_RESUME |
            (v6 ? MHD_USE_IPv6 : 0),
        0, nullptr, nullptr, &MetricsHandler::onRequest, this, MHD_OPTION_CONNECTION_LIMIT,
        2 * kConnectionLimit, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutS, MHD_OPTION_NOTIFY_COMPLETED,
        &MetricsHandler::onCompleted, this, MHD_OPTION_NOTIFY_CONNECTION,
        &MetricsHandler::onConnection, this, MHD_OPTION_END);
    if (!daemon) {
        *step = QStringLiteral("starting the HTTP server");
        return false;
    }
    close();
    daemon_ = daemon;
    listenFd_ = listener.fd;
    address_ = address;
    address_.port = listener.port;
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    notifier_ = std::make_unique<QSocketNotifier>(info->epoll_fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &MetricsServer::serve);
    listenNotifier_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
    connect(listenNotifier_.get(), &QSocketNotifier::activated, this, [this] {
        acceptSome();
        serve();
    });
    planNext();
    return true;
}

bool MetricsServer::listen(const MetricsConfig& address, QString* error) {
    Listener opened = open(address);
    const bool samePort = daemon_ && address.port != 0 && address.port == address_.port;
    if (opened.fd < 0 && opened.error == EADDRINUSE && samePort) {
        const MetricsConfig old = address_;
        close();
        opened = open(address);
        if (opened.fd < 0) {
            const Listener back = open(old);
            QString step;
            if (back.fd >= 0 && !start(back, old, &step))
                ::close(back.fd);
        }
    }
    if (opened.fd >= 0 && !start(opened, address, &opened.step)) {
        opened.error = errno;
        ::close(opened.fd);
        opened.fd = -1;
    }
    if (opened.fd < 0) {
        *error = QStringLiteral("cannot listen on %1: %2: %3")
                     .arg(hostPort(address.host, address.port), opened.step,
                          opened.error != 0 ? QString::fromLocal8Bit(std::strerror(opened.error))
                                            : QStringLiteral("failed"));
        return false;
    }
    return true;
}

void MetricsServer::close() {
    timer_.stop();
    deadlines_.stop();
    acceptAgain_.stop();
    notifier_.reset();
    listenNotifier_.reset();
    if (daemon_) {
        // libmicrohttpd must not stop with a connection suspended.
        for (Peer& p : peers_)
            if (p.suspended && p.connection) {
                p.suspended = false;
                MHD_resume_connection(p.connection);
            }
        MHD_stop_daemon(daemon_);
    }
    daemon_ = nullptr;
    peers_.clear();
    if (listenFd_ >= 0)
        ::close(listenFd_);
    listenFd_ = -1;
}

void MetricsServer::acceptSome() {
    for (int i = 0; i < kAcceptsPerTurn && listenFd_ >= 0; ++i) {
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE) &&
            DescriptorReserve::instance().release()) {
            length = sizeof from;
            fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&from), &length,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
        }
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The client waits in the backlog; meanwhile the listener rests.
                listenNotifier_->setEnabled(false);
                acceptAgain_.start(kAcceptAgainMs);
            }
            return;
        }
        QByteArray address;
        if (from.ss_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&from);
            address = QByteArray(reinterpret_cast<const char*>(&in6->sin6_addr), 16);
        } else {
            const auto* in4 = reinterpret_cast<const sockaddr_in*>(&from);
            address = QByteArray(reinterpret_cast<const char*>(&in4->sin_addr), 4);
        }
        // What the kernel holds for a client that does not read is bounded too.
        const int sendBuffer = kSendBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        admit(fd, address, &from, length);
    }
}

void MetricsServer::admit(int fd, const QByteArray& address, const void* from, unsigned length) {
    unsigned all = 0;
    unsigned same = 0;
    Peer* oldest = nullptr;     // without a whole head, of every address
    Peer* oldestSame = nullptr; // and of this one
    for (Peer& p : peers_) {
        if (p.dropped)
            continue;
        ++all;
        const bool mine = p.address == address;
        same += mine ? 1 : 0;
        if (p.inRequest)
            continue;
        if (!oldest || p.headSince < oldest->headSince)
            oldest = &p;
        if (mine && (!oldestSame || p.headSince < oldestSame->headSince))
            oldestSame = &p;
    }
    Peer* victim = nullptr;
    if (same >= kPerAddressLimit)
        victim = oldestSame;
    else if (all >= kConnectionLimit)
        victim = oldest;
    if (!victim && (same >= kPerAddressLimit || all >= kConnectionLimit))
        victim = stalledLongest(same >= kPerAddressLimit ? &address : nullptr);
    if ((same >= kPerAddressLimit || all >= kConnectionLimit) && !victim) {
        ::close(fd); // every place has a request under way
        return;
    }
    if (victim)
        drop(*victim);
    Peer& peer = peers_.emplace_back();
    peer.fd = fd;
    peer.address = address;
    peer.headSince = now();
    if (MHD_add_connection(daemon_, fd, static_cast<const sockaddr*>(from), length) != MHD_YES) {
        // libmicrohttpd has closed it.
        for (auto it = peers_.begin(); it != peers_.end(); ++it)
            if (&*it == &peer) {
                peers_.erase(it);
                break;
            }
    }
}

MetricsServer::Peer* MetricsServer::stalledLongest(const QByteArray* address) {
    const qint64 stalled = std::min<qint64>(kStalledMs, address_.writeTimeoutMs / 4);
    Peer* found = nullptr;
    for (Peer& p : peers_) {
        if (p.dropped || !p.inRequest || !p.body || (address && p.address != *address))
            continue;
        const bool waiting = p.body->stream ? !p.suspended && p.body->stream->due() : true;
        if (waiting && now() - p.lastProgress >= stalled &&
            (!found || p.lastProgress < found->lastProgress))
            found = &p;
    }
    return found;
}

void MetricsServer::drop(Peer& peer) {
    if (peer.dropped)
        return;
    peer.dropped = true;
    if (peer.suspended && peer.connection) {
        peer.suspended = false;
        MHD_resume_connection(peer.connection);
    }
    // libmicrohttpd sees the connection end at its next turn and closes it;
    // with a reset, so that what the client did not take is let go at once.
    const linger reset{1, 0};
    ::setsockopt(peer.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::shutdown(peer.fd, SHUT_RDWR);
}

MetricsServer::Peer* MetricsServer::peerOf(MHD_Connection* connection) {
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
}

void MetricsServer::forget(Peer* peer) {
    if (peer->body)
        peer->body->peer = nullptr;
    for (auto it = peers_.begin(); it != peers_.end(); ++it)
        if (&*it == peer) {
            peers_.erase(it);
            return;
        }
}

void MetricsServer::wakeStreams() {
    bool woke = false;
    for (Peer& p : peers_)
        if (p.suspended && p.connection && p.body && p.body->stream && p.body->stream->due()) {
            p.suspended = false;
            p.lastProgress = now(); // the write timeout counts from here
            MHD_resume_connection(p.connection);
            woke = true;
        }
    // At the next turn: this may be called from inside libmicrohttpd's run.
    if (woke && daemon_)
        timer_.start(0);
}

void MetricsServer::checkDeadlines() {
    const qint64 t = now();
    qint64 next = -1;
    const auto consider = [&](qint64 at) {
        if (next < 0 || at < next)
            next = at;
    };
    for (Peer& p : peers_) {
        if (p.dropped)
            continue;
        if (!p.inRequest) {
            const qint64 due = p.headSince + address_.headTimeoutMs;
            if (t >= due)
                drop(p);
            else
                consider(due);
            continue;
        }
        const bool waiting =
            p.body && (p.body->stream ? !p.suspended && p.body->stream->due() : true);
        if (!waiting)
            continue;
        const qint64 due = p.lastProgress + address_.writeTimeoutMs;
        if (t >= due)
            drop(p);
        else
            consider(due);
    }
    if (next >= 0)
        deadlines_.start(static_cast<int>(std::min<qint64>(next - t + 1, INT_MAX)));
    else
        deadlines_.stop();
}

void MetricsServer::serve() {
    if (!daemon_)
        return;
    checkDeadlines();
    MHD_run(daemon_);
    // What the connections just closed gave back.
    DescriptorReserve::instance().refill();
    planNext();
}

void MetricsServer::planNext() {
    MHD_UNSIGNED_LONG_LONG ms = 0;
    if (MHD_get_timeout(daemon_, &ms) == MHD_YES)
        timer_.start(static_cast<int>(std::min<MHD_UNSIGNED_LONG_LONG>(ms, INT_MAX)));
    else
        timer_.stop();
}

} // namespace brimal::gateway
