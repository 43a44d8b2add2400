#pragma once

// Plays a recording of a real module (--replay): what `brimal-cli --json
// watch` printed, or the gateway's `event` messages as mosquitto_sub shows
// them, to the simulator's clients at the recorded offsets.

#include "sim/fault_plan.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

namespace brimal::sim {

class Connection;

// One connection of a recording: the module's packets (and how it ended) at
// their offsets from its connect.
struct ReplaySession {
    struct Step {
        qint64 offsetMs = 0;
        QByteArray bytes;                        // a packet, or
        ConnectionEnd end = ConnectionEnd::None; // how the module ended it
    };
    QList<Step> steps;
    qint64 lengthMs = 0; // the offset of its last line, recorded or not played
    [[nodiscard]] bool endsConnection() const {
        return !steps.isEmpty() && steps.back().end != ConnectionEnd::None;
    }
};

struct Recording {
    QList<ReplaySession> sessions;
};

// A line of a recording holds one packet, its time and its text: far less
// than this. A longer line is refused unread.
inline constexpr qint64 kMaxRecordingLineBytes = 64 * 1024;

// Reads a recording, which must be a regular file, one JSON object a line, `TOPIC {...}` lines of
// mosquitto_sub -v too. A `connected` event starts a session, a `lost` event
// ends it (a reset when its `how` says so); without connection events the
// whole file is one session that starts with its first packet. Packets that
// answer a recorded request (`dir` "send") are left out: the simulator
// answers its own clients' requests. On a bad line: nothing, and `error`
// says "FILE:LINE: why"; on a file that is none, "FILE: why".
[[nodiscard]] std::optional<Recording> readRecording(const QString& path, QString* error);

// How a module plays its recording: each connection gets the next session
// (every one the first, unless a session ended in a close or reset, after
// which the next connection gets the following one). The recording is read
// once and shared by every module that plays it.
class Replay {
public:
    Replay(std::shared_ptr<const Recording> recording, double speed, bool loop)
        : recording_(std::move(recording)), speed_(speed), loop_(loop) {}

    // Starts playing to a connection that has just been accepted.
    void start(Connection* connection);

private:
    friend class ReplayPlayer;
    void sessionEnded(int index);

    std::shared_ptr<const Recording> recording_;
    double speed_;
    bool loop_;
    int next_ = 0;
};

// Plays one session to one connection; a child of the connection. Reports
// wait while the client has not taken what went before (a client that does
// not read holds the recording up, and costs no more than the output bound);
// each turn of the event loop plays at most Connection::kReportBound of
// them, so that other clients, and this one's commands, get their turns.
class ReplayPlayer : public QObject {
public:
    ReplayPlayer(Replay& replay, int index, Connection* connection);

private:
    enum class Stop { Waiting, Full, Ended };
    void playDue();
    [[nodiscard]] Stop playSome();

    Replay& replay_;
    int index_;
    const ReplaySession& session_;
    QPointer<Connection> connection_;
    QElapsedTimer clock_;
    QTimer timer_;
    int at_ = 0;
    qint64 base_ = 0; // where the current round started (--replay-loop)
};

} // namespace brimal::sim
