#pragma once

// How the simulator misbehaves on request (--silent, --close-after,
// --reset-after, --reply-delay, --split, --coalesce, --flood, --garbage):
// the faults as values and the few decisions they make for a connection.

#include "protocol/messages.h"

#include <QByteArray>
#include <QSet>

#include <cstdint>

namespace brimal::sim {

struct Options;

// How a connection ends after a command.
enum class ConnectionEnd { None, Close, Reset };

class FaultPlan {
public:
    FaultPlan() = default;
    explicit FaultPlan(const Options& options);

    // No reply goes out to a command with this code.
    [[nodiscard]] bool silences(std::uint8_t code) const { return silent_.contains(code); }
    // How the connection ends once it has taken its `commands`-th command.
    [[nodiscard]] ConnectionEnd endAfter(qint64 commands) const;
    [[nodiscard]] int replyDelayMs() const { return replyDelayMs_; }
    // Replies go out one byte at a time.
    [[nodiscard]] bool split() const { return split_; }
    // A reply waits for the next input-change report and goes out with it.
    [[nodiscard]] bool coalesce() const { return coalesce_; }
    // Input-change reports sent after each connect.
    [[nodiscard]] int flood() const { return flood_; }
    // Random bytes sent after each connect.
    [[nodiscard]] int garbage() const { return garbage_; }

    // `count` random bytes.
    [[nodiscard]] static QByteArray garbageBytes(int count);
    // The flood's report number `seq`: every input in turn, closing and opening.
    [[nodiscard]] static protocol::InputChange floodReport(quint64 seq);

private:
    QSet<std::uint8_t> silent_;
    int closeAfter_ = 0;
    int resetAfter_ = 0;
    int replyDelayMs_ = 0;
    bool split_ = false;
    bool coalesce_ = false;
    int flood_ = 0;
    int garbage_ = 0;
};

} // namespace brimal::sim
