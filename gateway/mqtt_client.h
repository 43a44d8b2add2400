#pragma once

#include "link/backoff.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;
typedef struct ssl_ctx_st SSL_CTX;

namespace brimal::link {
class NameResolver;
}

namespace brimal::gateway {

// An MQTT 3.1.1 session with one broker over libmosquitto, driven by the
// Qt event loop of the caller's thread: QSocketNotifiers on the client's
// socket, a timer for its keep-alive. (libmosquitto's own loop uses select(),
// which fails for descriptors past 1024, and a gateway of many modules has
// more.) The broker's name is looked up without blocking.
//
// The session is kept up: a lost or refused connection is tried again after a
// back-off, each time with a fresh client, so nothing of an old session is
// sent twice. Publishes are QoS 1; at most `kWindow` of them, of at most
// `kWindowBytes` together, wait for the broker's acknowledgement, and none is
// taken while there is no session, so nothing queues without bound while the
// broker is away or slow.
class MqttClient : public QObject {
    Q_OBJECT
public:
    struct Address {
        QString host;
        quint16 port = 1883;
    };
    struct Settings {
        QString host;
        quint16 port = 1883;
        // More brokers, tried in turn after host and port: a lost session or
        // a failed attempt moves to the next, a whole round of failures
        // backs off.
        QList<Address> standbys;
        QString clientId;
        QString username;
        std::optional<QByteArray> password;
        QString caFile; // TLS, trusting this CA, when given
        QString willTopic;
        QByteArray willPayload;
        // Sent as the MQTT keep-alive (libmosquitto takes 5 at least); a
        // broker heard nothing from for silenceLimitMs() is taken as gone.
        int keepAliveS = 10;
        int connectTimeoutMs = 10000;
        // A received payload longer than this is handed over cut to this
        // many bytes and one more, so that the receiver can refuse it
        // without a copy of it all; 0: whole. Payloads on `wholeTopics` are
        // always handed over whole.
        qsizetype maxIncomingPayload = 0;
        QStringList wholeTopics;
    };

    static constexpr int kWindow = 1000;
    // Packets from the broker taken in one turn.
    static constexpr int kReadBatch = 32;
    static constexpr qsizetype kWindowBytes = 2 * 1024 * 1024;
    // What a publish counts for in the window: its topic and payload, and
    // about what libmosquitto keeps beside them.
    [[nodiscard]] static qsizetype cost(const QString& topic, const QByteArray& payload) {
        return topic.size() + payload.size() + 128;
    }
    // A session that lasted this long was a good one: the next attempt after
    // it starts the back-off again from its first step.
    static constexpr int kStableMs = 30000;
    // After this many sessions in a row that the broker ended before they
    // were stable, each end names the likely cause: another client with the
    // same client id, which the broker lets take over the session each time.
    static constexpr int kBriefSessionsSaid = 3;

    // A live broker answers the ping that goes out after keepAliveS quiet
    // seconds; half as long again (3 s at least, for the ping's own rounding
    // to whole seconds) without a byte from it means it stopped answering.
    [[nodiscard]] static int silenceLimitMs(int keepAliveS) {
        return std::max(keepAliveS * 1500, (keepAliveS + 3) * 1000);
    }

    explicit MqttClient(Settings settings, QObject* parent = nullptr);
    ~MqttClient() override;

    // Checks what can be checked before the first attempt (the CA file);
    // false with one line of why not.
    bool prepare(QString* error);
    void start();
    // Ends the session in good order once every publish has been acknowledged
    // or `boundMs` has passed; `stopped` follows (at once without a session).
    void stop(int boundMs);

    [[nodiscard]] bool isConnected() const { return state_ == State::Connected; }
    // The broker of the session, or of the attempt under way: "HOST:PORT".
    [[nodiscard]] QString address() const;
    // Sessions that came up on another broker than the session before.
    [[nodiscard]] quint64 failovers() const { return failovers_; }
    [[nodiscard]] const std::optional<QByteArray>& password() const { return settings_.password; }
    // Publishes that may go out now, keeping `reserve` places of the window free.
    [[nodiscard]] bool hasRoom(int reserve = 0) const {
        return isConnected() && !stopping_ && inFlight_.size() + reserve < kWindow &&
               inFlightBytes_ < kWindowBytes;
    }
    // Room for one publish of `cost` bytes, keeping `reserve` places and
    // `reserveBytes` of the window free.
    [[nodiscard]] bool hasRoomFor(qsizetype cost, int reserve = 0,
                                  qsizetype reserveBytes = 0) const {
        return hasRoom(reserve) && inFlightBytes_ + cost + reserveBytes <= kWindowBytes;
    }
    [[nodiscard]] qsizetype inFlight() const { return inFlight_.size(); }
    [[nodiscard]] qsizetype inFlightBytes() const { return inFlightBytes_; }
    // Publishes the broker has acknowledged, over every session.
    [[nodiscard]] quint64 acknowledgedCount() const { return acknowledged_; }

    enum class Window { Respected, Ignored };
    // A QoS 1 publish; false (and nothing sent) without a session or, unless
    // the window is ignored (a last word before stopping, a refusal), without
    // room for it (a publish larger than the whole window goes alone).
    // `mid`, when given, is set to the message id that delivered() tells.
    bool publish(const QString& topic, const QByteArray& payload, bool retain,
                 Window window = Window::Respected, int* mid = nullptr);
    // The last session's messages on these topics; made again with each session.
    bool subscribe(const QString& pattern);

signals:
    // A session is up: everything the broker should know is to be sent again.
    void connected();
    void disconnected(const QString& reason);
    // An attempt failed; another follows after a back-off.
    void attemptFailed(const QString& reason);
    // A publish was acknowledged: there is room again.
    void acknowledged();
    // The broker has acknowledged the publish of message id `mid` (also while stopping).
    void delivered(int mid);
    void messageReceived(const QString& topic, const QByteArray& payload, bool retained);
    void stopped();

private:
    enum class State { Idle, Resolving, Connecting, Connected, Stopped };

    void resolve();
    void addressesFound(const QList<QHostAddress>& addresses, const QString& error);
    void connectTo(const QHostAddress& address);
    // Ends the current attempt or session (`reason` empty for a clean end) and
    // plans what comes next.
    void lost(const QString& reason);
    void retryLater(const QString& reason);
    void dropClient();
    void destroyDoomed();
    void updateWriteInterest();
    void onReadable();
    void onWritable();
    void onTick();
    void holdSends();
    void sendHeld();
    [[nodiscard]] bool waitingToBeRead() const;
    // A libmosquitto call's result: anything but success ends the connection.
    void check(int rc);
    [[nodiscard]] QString failureText(int rc) const;

    static void onConnect(mosquitto* client, void* self, int rc);
    static void onDisconnect(mosquitto* client, void* self, int rc);
    static void onPublish(mosquitto* client, void* self, int mid);
    static void onMessage(mosquitto* client, void* self, const mosquitto_message* message);
    static void onSubscribe(mosquitto* client, void* self, int mid, int count, const int* granted);
    void sendSubscribe(const QString& pattern);
    // The TLS context checks the broker's certificate against `name`.
    bool verifyAgainst(const QString& name);
    // Moves to the next broker of the list; true when that begins a new round.
    bool nextBroker();
    [[nodiscard]] static QString spelled(const Address& a);
    [[nodiscard]] const Address& current() const {
        return brokers_[static_cast<std::size_t>(current_)];
    }

    Settings settings_;
    std::vector<Address> brokers_; // host and port, then the standbys
    int current_ = 0;
    int failedInRound_ = 0;  // attempts failed since the last session, at most a round
    int lastSessionAt_ = -1; // the broker of the last session
    quint64 failovers_ = 0;
    QHash<int, QString> subscribing_; // message id -> pattern, until its SUBACK
    State state_ = State::Idle;
    mosquitto* client_ = nullptr;
    std::vector<mosquitto*> doomed_; // dropped clients, destroyed outside their own calls
    SSL_CTX* tls_ = nullptr;
    int watchedFd_ = -1; // the notifiers' own descriptor of the broker's socket
    std::unique_ptr<QSocketNotifier> readNotifier_;
    std::unique_ptr<QSocketNotifier> writeNotifier_;
    link::NameResolver* resolver_ = nullptr;
    QList<QHostAddress> candidates_;
    QString refusal_;                // why the broker refused the last attempt
    QHash<int, qsizetype> inFlight_; // message id -> its cost
    qsizetype inFlightBytes_ = 0;
    quint64 acknowledged_ = 0;
    QStringList subscriptions_;
    QTimer tick_; // keep-alive and connect timeout
    QTimer retry_;
    QTimer stopBound_;
    QElapsedTimer clock_;
    qint64 attemptStarted_ = 0; // on clock_
    qint64 sessionStarted_ = 0;
    int briefSessions_ = 0; // in a row, that the broker ended
    qint64 lastHeard_ = 0;  // the broker's last bytes, on clock_
    // While the TLS handshake waits for the broker, writability says nothing:
    // the write notifier rests until the next read.
    bool writeHeld_ = false;
    bool corked_ = false; // this turn's publishes are held for one send at its end
    link::Backoff backoff_;
    bool stopping_ = false;
};

} // namespace brimal::gateway
