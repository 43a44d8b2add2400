#include "gateway/metrics_server.h"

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
constexpr char kNotAllowed[] = "Method not allowed: /metrics takes GET or HEAD\n";
constexpr char kBusy[] = "Service unavailable: too many scrapes under way\n";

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

} // namespace

// libmicrohttpd's callbacks, with the server's inside.
struct MetricsHandler {
    struct Text {
        QByteArray bytes;
        MetricsServer* server;
    };

    static void release(void* cls) {
        auto* text = static_cast<Text*>(cls);
        --text->server->textsHeld_;
        delete text;
    }

    // Answers at the first call, before any body the client sends: no
    // request here has one worth reading, and libmicrohttpd closes the
    // connection after the answer when a body was left unread.
    static MHD_Result onRequest(void* cls, MHD_Connection* connection, const char* url,
                                const char* method, const char*, const char*, size_t*, void**) {
        auto* server = static_cast<MetricsServer*>(cls);
        if (std::strcmp(url, "/metrics") != 0)
            return answer(connection, MHD_HTTP_NOT_FOUND, kNotFound);
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 &&
            std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, kNotAllowed, "GET, HEAD");
        if (server->textsHeld_ >= MetricsServer::kTextsHeld)
            return answer(connection, MHD_HTTP_SERVICE_UNAVAILABLE, kBusy);
        try {
            auto* text = new Text{server->render_(), server};
            MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
                static_cast<size_t>(text->bytes.size()), text->bytes.data(), &release, text);
            if (!response) {
                delete text;
                return MHD_NO;
            }
            ++server->textsHeld_;
            MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, kMetricsContentType);
            const MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
            MHD_destroy_response(response);
            return queued;
        } catch (...) {
            return MHD_NO; // out of memory: this connection ends, the gateway goes on
        }
    }
};

namespace {

QString addressText(const MetricsConfig& address) {
    const bool v6 = QHostAddress(address.host).protocol() == QAbstractSocket::IPv6Protocol;
    return (v6 ? u'[' + address.host + u']' : address.host) + u':' + QString::number(address.port);
}

} // namespace

MetricsServer::MetricsServer(Render render, QObject* parent)
    : QObject(parent), render_(std::move(render)) {
    timer_.setSingleShot(true);
    connect(&timer_, &QTimer::timeout, this, &MetricsServer::serve);
}

MetricsServer::~MetricsServer() {
    close();
}

MetricsServer::Opened MetricsServer::open(const MetricsConfig& address) {
    Opened opened;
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
    // The daemon takes the socket over and closes it when it stops.
    opened.daemon = MHD_start_daemon(
        MHD_USE_EPOLL | (v6 ? MHD_USE_IPv6 : 0), 0, nullptr, nullptr, &MetricsHandler::onRequest,
        this, MHD_OPTION_LISTEN_SOCKET, static_cast<MHD_socket>(fd), MHD_OPTION_CONNECTION_LIMIT,
        kConnectionLimit, MHD_OPTION_PER_IP_CONNECTION_LIMIT, kPerAddressLimit,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleTimeoutS, MHD_OPTION_END);
    if (!opened.daemon) {
        // Whether the daemon closed the socket on its way out is its own affair.
        opened.error = errno;
        opened.step = QStringLiteral("starting the HTTP server");
        if (::fcntl(fd, F_GETFD) != -1)
            ::close(fd);
    }
    return opened;
}

void MetricsServer::adopt(const Opened& opened, const MetricsConfig& address) {
    close();
    daemon_ = opened.daemon;
    address_ = MetricsConfig{address.host, opened.port};
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    notifier_ = std::make_unique<QSocketNotifier>(info->epoll_fd, QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &MetricsServer::serve);
    planNext();
}

bool MetricsServer::listen(const MetricsConfig& address, QString* error) {
    Opened opened = open(address);
    const bool samePort = daemon_ && address.port != 0 && address.port == address_.port;
    if (!opened.daemon && opened.error == EADDRINUSE && samePort) {
        const MetricsConfig old = address_;
        close();
        opened = open(address);
        if (!opened.daemon) {
            const Opened back = open(old);
            if (back.daemon)
                adopt(back, old);
        }
    }
    if (!opened.daemon) {
        *error = QStringLiteral("cannot listen on %1: %2: %3")
                     .arg(addressText(address), opened.step,
                          opened.error != 0 ? QString::fromLocal8Bit(std::strerror(opened.error))
                                            : QStringLiteral("failed"));
        return false;
    }
    adopt(opened, address);
    return true;
}

void MetricsServer::close() {
    timer_.stop();
    notifier_.reset();
    if (daemon_)
        MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

void MetricsServer::serve() {
    if (!daemon_)
        return;
    MHD_run(daemon_);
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
