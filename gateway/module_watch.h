#pragma once

#include "gateway/config.h"
#include "gateway/metrics.h"
#include "link/module_session.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>

#include <array>
#include <optional>

namespace brimal::gateway {

// One module, watched over a connection that is kept open: on connect it is
// asked its type, serial number, input states and each input's options, and
// counts as online once all of them are answered. Input-change reports update the input at once. A
// link check goes out every heartbeat; a reply that does not come within the
// timeout, a close or a reset take the module offline, and the connection is
// made again after a back-off (0.5 s doubling to 30 s, with jitter; from
// 0.5 s again once a connection has stayed up for 30 s). The conversation
// itself is the module session's; this class keeps what the module said.
class ModuleWatch : public QObject {
    Q_OBJECT
public:
    struct Timing {
        int heartbeatMs = 5000;
        int replyTimeoutMs = 2000;
        int connectTimeoutMs = 10000;
        int stableMs = 30000; // online this long: the back-off starts again from its first step
    };
    using Done = link::ModuleSession::Done;
    // An input's options as the module last told them.
    struct InputOptions {
        bool processing = false;
        int duration = 0; // in 20 ms units
    };

    ModuleWatch(ModuleConfig config, Timing timing, QObject* parent = nullptr);

    void start();
    // Closes the connection for good.
    void stop();
    [[nodiscard]] bool started() const { return started_; }

    [[nodiscard]] const ModuleConfig& config() const { return config_; }
    [[nodiscard]] bool online() const { return online_; }
    // What the module said of itself: type, name, version, serial; empty
    // until both its type and its serial number are known.
    [[nodiscard]] QJsonObject info() const;
    // An input's state as the log shows it (1 closed), once known.
    [[nodiscard]] std::optional<std::uint8_t> input(int n) const {
        return inputs_.at(static_cast<std::size_t>(n));
    }

    [[nodiscard]] std::optional<InputOptions> inputOptions(int n) const {
        return options_.at(static_cast<std::size_t>(n));
    }
    // Connections made again after the first.
    [[nodiscard]] std::uint64_t reconnects() const { return reconnects_; }
    // Packets the module sent unasked.
    [[nodiscard]] std::uint64_t reports() const { return reports_; }
    // The round trips of the link checks answered.
    [[nodiscard]] const ReplyHistogram& replies() const { return replies_; }
    // When the module last sent anything, in ms since the epoch; 0: never.
    [[nodiscard]] qint64 lastSeenMs() const { return lastSeenMs_; }
    // Why it is not online: the last end of a connection or attempt; empty
    // before the first.
    [[nodiscard]] const QString& lastReason() const { return lastReason_; }
    // Tried and not reached since the start or since it was last online.
    [[nodiscard]] bool unreachableNow() const { return unreachableSaid_; }
    // Applies from the next heartbeat or request on.
    void setTiming(const Timing& timing);
    // 0x30 for `input`, then 0x31 to read back what the module took; `done`
    // has the result of the first that failed, or of the 0x31.
    void setInputOptions(int input, bool processing, int duration, Done done);
    // 0x02; done once it has gone out (the module answers by closing).
    void reboot(Done done);

signals:
    void onlineChanged(bool online, const QString& reason);
    void infoChanged();
    void inputChanged(int input, std::uint8_t state);
    void inputOptionsChanged(int input);
    // The first failed attempt since the start or since the module was last online.
    void unreachable(const QString& reason);
    // Every packet but the answers to the gateway's own questions (link
    // checks, and the questions asked at connect).
    void packetReceived(const QDateTime& when, protocol::Bytes bytes,
                        const protocol::Packet& packet);

private:
    void onConnected();
    void onPacket(const link::ReceivedPacket& received);
    void onEnded(const link::SessionEnd& end);
    void noteInput(int n, std::uint8_t state);

    ModuleConfig config_;
    link::ModuleSession session_;
    bool online_ = false;
    bool started_ = false;
    std::optional<QJsonObject> type_;
    std::optional<unsigned> serial_;
    std::array<std::optional<std::uint8_t>, protocol::kInputCount> inputs_{};
    std::array<std::optional<InputOptions>, protocol::kInputCount> options_{};
    int queriesLeft_ = 0;
    bool unreachableSaid_ = false;
    bool connectedBefore_ = false;
    std::uint64_t reconnects_ = 0;
    std::uint64_t reports_ = 0;
    ReplyHistogram replies_;
    qint64 lastSeenMs_ = 0;
    QString lastReason_;
};

} // namespace brimal::gateway
