#pragma once

#include "gateway/config.h"
#include "link/backoff.h"
#include "link/client_socket.h"
#include "protocol/packet_reader.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QTimer>

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

namespace brimal::gateway {

// One module, watched over a connection that is kept open: on connect it is
// asked its type, serial number and input states, and counts as online once
// all three are answered. Input-change reports update the input at once. A
// link check goes out every heartbeat; a reply that does not come within the
// timeout, a close or a reset take the module offline, and the connection is
// made again after a back-off (0.5 s doubling to 30 s, with jitter; from
// 0.5 s again once a connection has stayed up for 30 s).
class ModuleWatch : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int heartbeatMs = 5000;
        int replyTimeoutMs = 2000;
        int connectTimeoutMs = 10000;
        int stableMs = 30000; // online this long: the back-off starts again from its first step
    };
    // Called once with an empty text on success, or with what went wrong.
    using Done = std::function<void(const QString& error)>;

    ModuleWatch(ModuleConfig config, Timing timing, QObject* parent = nullptr);
    ~ModuleWatch() override;

    void start();
    // Closes the connection for good.
    void stop();

    [[nodiscard]] const ModuleConfig& config() const { return config_; }
    [[nodiscard]] bool online() const { return phase_ == Phase::Online; }
    // What the module said of itself: type, name, version, serial; empty
    // until both its type and its serial number are known.
    [[nodiscard]] QJsonObject info() const;
    // An input's state as the log shows it (1 closed), once known.
    [[nodiscard]] std::optional<std::uint8_t> input(int n) const { return inputs_.at(n); }

    // 0x30 for `input`, then 0x31 to read back what the module took.
    void setInputOptions(int input, bool processing, int duration, Done done);
    // 0x02; done once it has gone out (the module answers by closing).
    void reboot(Done done);

signals:
    void onlineChanged(bool online, const QString& reason);
    void infoChanged();
    void inputChanged(int input, std::uint8_t state);
    // The first failed attempt since the start or since the module was last online.
    void unreachable(const QString& reason);
    // Every packet but the replies to heartbeats.
    void packetReceived(const QDateTime& when, protocol::Bytes bytes,
                        const protocol::Packet& packet);

private:
    enum class Phase { Stopped, Waiting, Connecting, Querying, Online };
    struct Pending {
        protocol::Request request;
        qint64 deadline = 0; // on the watch's clock
        Done done;
        bool heartbeat = false;
    };

    void connectNow();
    void onConnected();
    void onReadable();
    void onPacket(protocol::Bytes bytes, const protocol::Packet& packet);
    void onHeartbeat();
    void onReplyTimeout();
    void send(const protocol::Request& request, Done done = {}, bool heartbeat = false);
    void armReplyTimer();
    void noteInput(int n, std::uint8_t state);
    // Ends the connection (if any), fails what waits, plans the next attempt.
    void goOffline(const QString& reason);

    ModuleConfig config_;
    Timing timing_;
    Phase phase_ = Phase::Stopped;
    std::unique_ptr<link::AsyncClientSocket> socket_; // one per attempt
    protocol::PacketReader reader_;
    std::deque<Pending> pending_;
    QTimer heartbeat_;
    QTimer replyTimer_;
    QTimer retry_;
    QElapsedTimer clock_;
    qint64 onlineSince_ = -1;
    link::Backoff backoff_;
    QString failure_; // what the socket said of the last failure
    std::optional<QJsonObject> type_;
    std::optional<unsigned> serial_;
    std::array<std::optional<std::uint8_t>, 4> inputs_{};
    int queriesLeft_ = 0;
    bool unreachableSaid_ = false;
};

} // namespace brimal::gateway
