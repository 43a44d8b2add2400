#pragma once

#include "gateway/config.h"

#include <QByteArray>
#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>

struct MHD_Daemon;
class QSocketNotifier;

namespace brimal::gateway {

// The metrics endpoint: GET (or HEAD) /metrics answers with what `render`
// makes at that moment; any other path is 404, any other method 405. The HTTP
// is libmicrohttpd's, driven from the caller's event loop (no thread of its
// own): its epoll descriptor behind one QSocketNotifier, its timeouts behind
// one single-shot QTimer, so a scrape reads the gateway's state as it is,
// without a lock or a copy. Requests are bounded in size
// (kConnectionMemory: a larger header is refused), connections in number, in
// all and per client address, and an idle connection is closed after
// kIdleTimeoutS. Each text stays in memory until its reader has it all: at
// most kTextsHeld are, and a scrape beyond them is answered 503 at once, so
// slow readers cannot make the gateway hold a text per connection. There is
// no authentication: bind it to loopback, or firewall it.
class MetricsServer : public QObject {
    Q_OBJECT
public:
    static constexpr unsigned kConnectionLimit = 32;
    static constexpr unsigned kPerAddressLimit = 8;
    // For a connection's request line, headers and the response's headers.
    static constexpr std::size_t kConnectionMemory = 16 * 1024;
    static constexpr unsigned kIdleTimeoutS = 10;
    static constexpr int kTextsHeld = 4;

    using Render = std::function<QByteArray()>;

    explicit MetricsServer(Render render, QObject* parent = nullptr);
    ~MetricsServer() override;

    // Listens at `address`, in place of where it listened before. The new
    // listener opens before the old one closes; where both want one port
    // (another address, the same port), the old one closes first and comes
    // back when the new one cannot open. False with one line of why not;
    // then the old listener, if any, serves on.
    bool listen(const MetricsConfig& address, QString* error);
    void close();

    [[nodiscard]] bool isListening() const { return daemon_ != nullptr; }
    // Where it listens: the port taken for a port 0.
    [[nodiscard]] const MetricsConfig& address() const { return address_; }

private:
    friend struct MetricsHandler;
    struct Opened {
        MHD_Daemon* daemon = nullptr;
        quint16 port = 0;
        int error = 0; // errno of the step that failed
        QString step;
    };
    [[nodiscard]] Opened open(const MetricsConfig& address);
    void adopt(const Opened& opened, const MetricsConfig& address);
    // Lets libmicrohttpd do what is ready, then waits for the next.
    void serve();
    void planNext();

    Render render_;
    int textsHeld_ = 0; // handed to readers that do not have them all yet
    MHD_Daemon* daemon_ = nullptr;
    MetricsConfig address_;
    std::unique_ptr<QSocketNotifier> notifier_;
    QTimer timer_;
};

} // namespace brimal::gateway
