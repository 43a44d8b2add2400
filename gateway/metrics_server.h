#pragma once

#include "gateway/config.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>
#include <list>
#include <memory>

struct MHD_Daemon;
struct MHD_Connection;
class QSocketNotifier;

namespace brimal::gateway {

// What a page asked of the endpoint streams out: read() is asked for more
// whenever the client can take it, and says 0 when nothing is due; the
// server then waits until wake() is called.
class HttpStream {
public:
    virtual ~HttpStream() = default;
    [[nodiscard]] virtual std::size_t read(char* out, std::size_t max) = 0;
    // Something is waiting for the client: a client that takes none of it
    // for the write timeout is dropped.
    [[nodiscard]] virtual bool due() const = 0;
};

// The answer of a page handler to GET (or HEAD) of a path.
struct HttpAnswer {
    enum class Kind {
        NotFound,
        Fixed,  // `bytes`, held by the handler for the program's life
        Text,   // `bytes`, made for this request: counts among kTextsHeld
        Stream, // `stream`: counts among kStreams
    };
    Kind kind = Kind::NotFound;
    const char* contentType = "";
    QByteArray bytes;
    std::unique_ptr<HttpStream> stream;
};

// The gateway's HTTP endpoint: GET (or HEAD) /metrics answers with what
// `render` makes at that moment, other paths go to the page handler (the
// status page) where there is one; a path nobody serves is 404, any other
// method 405. The HTTP is libmicrohttpd's, driven from the caller's event
// loop (no thread of its own): connections are accepted here and handed to
// it, its epoll descriptor sits behind one QSocketNotifier, its timeouts and
// ours behind two single-shot QTimers, so a scrape reads the gateway's state
// as it is, without a lock or a copy.
//
// Bounds, so that no client can deny the others or make the gateway hold
// more than a bounded amount:
// - a request's head may take kConnectionMemory (a larger one is refused);
// - at most kConnectionLimit connections, kPerAddressLimit from one client
//   address; a connection over either limit takes the place of the oldest
//   one (of its address, for the second) that has not sent a whole request
//   head yet, else of the one whose client has taken nothing of its answer
//   for the longest (kStalledMs at least), and is closed when there is none;
// - a request head must be whole within head_timeout_ms of the accept (or of
//   the end of the connection's previous answer), whatever it trickles;
// - an answer the client takes nothing of for write_timeout_ms is dropped;
// - each text (a scrape, the modules' JSON) stays in memory until its reader
//   has it all: at most kTextsHeld are, and a further one takes the place of
//   the held text whose reader has taken nothing for the longest, once that
//   is kStalledMs (or a quarter of the write timeout, when shorter);
//   otherwise it is answered 503;
// - at most kStreams event streams; a further one is answered 503;
// - a connection idle for kIdleTimeoutS is closed;
// - each connection's socket buffers at most kSendBuffer for its client.
// Out of descriptors, the endpoint takes one held in reserve (see
// descriptor_reserve.h) to accept. There is no authentication: bind it to
// loopback, or firewall it.
class MetricsServer : public QObject {
    Q_OBJECT
public:
    static constexpr unsigned kConnectionLimit = 32;
    static constexpr unsigned kPerAddressLimit = 8;
    // For a connection's request line, headers and the response's headers.
    static constexpr std::size_t kConnectionMemory = 16 * 1024;
    static constexpr unsigned kIdleTimeoutS = 10;
    static constexpr int kTextsHeld = 4;
    static constexpr int kStalledMs = 500;
    // Each connection's socket send buffer (the kernel doubles it).
    static constexpr int kSendBuffer = 256 * 1024;
    static constexpr int kStreams = 16;

    using Render = std::function<QByteArray()>;
    using Pages = std::function<HttpAnswer(const QByteArray& path)>;
    using Serves = std::function<bool(const QByteArray& path)>;

    explicit MetricsServer(Render render, QObject* parent = nullptr);
    ~MetricsServer() override;

    // Paths other than /metrics that `serves` knows are asked of `pages`,
    // once the method is known to be GET or HEAD.
    void setPages(Serves serves, Pages pages) {
        serves_ = std::move(serves);
        pages_ = std::move(pages);
    }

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
    // "127.0.0.1:9762", "[::1]:9762"
    [[nodiscard]] QString addressText() const;

    // Streams waiting for news have some: their read() is asked again.
    void wakeStreams();

private:
    friend struct MetricsHandler;
    struct Body;
    struct Peer {
        int fd = -1;
        QByteArray address;     // the client's address bytes, without the port
        qint64 headSince = 0;   // ms: when the head now awaited began
        bool inRequest = false; // its head is whole, its answer under way
        bool dropped = false;   // shut down: libmicrohttpd closes it next
        bool suspended = false; // a stream with nothing due
        MHD_Connection* connection = nullptr;
        Body* body = nullptr;
        qint64 lastProgress = 0; // ms: when the client last took bytes (or they became due)
    };
    struct Listener {
        int fd = -1;
        quint16 port = 0;
        int error = 0; // errno of the step that failed
        QString step;
    };
    [[nodiscard]] Listener open(const MetricsConfig& address);
    [[nodiscard]] bool start(const Listener& listener, const MetricsConfig& address, QString* step);
    void acceptSome();
    void admit(int fd, const QByteArray& address, const void* sockaddr, unsigned length);
    // The connection whose answer its client has taken nothing of for the
    // longest, kStalledMs at least (of `address` only, when given).
    [[nodiscard]] Peer* stalledLongest(const QByteArray* address);
    void drop(Peer& peer);
    [[nodiscard]] Peer* peerOf(MHD_Connection* connection);
    void forget(Peer* peer);
    // Drops connections past their deadlines, then plans the next look.
    void checkDeadlines();
    // Lets libmicrohttpd do what is ready, then waits for the next.
    void serve();
    void planNext();
    [[nodiscard]] qint64 now() const { return clock_.elapsed(); }

    Render render_;
    Serves serves_;
    Pages pages_;
    int textsHeld_ = 0; // handed to readers that do not have them all yet
    int streams_ = 0;
    MHD_Daemon* daemon_ = nullptr;
    int listenFd_ = -1;
    MetricsConfig address_;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QSocketNotifier> listenNotifier_;
    std::list<Peer> peers_;
    QTimer timer_;       // libmicrohttpd's next timeout
    QTimer deadlines_;   // the next head or write deadline of ours
    QTimer acceptAgain_; // out of descriptors, even the reserve's: try again soon
    QElapsedTimer clock_;
};

} // namespace brimal::gateway
