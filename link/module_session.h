#pragma once

#include "link/backoff.h"
#include "link/client_socket.h"
#include "protocol/messages.h"
#include "protocol/packet_reader.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace brimal::link {

// Why a connection, or an attempt at one, ended.
enum class EndReason {
    Closed,          // the module closed or reset it, or the socket failed under it
    CannotConnect,   // the name was not found, or the connect failed
    ConnectTimedOut, // no connection within the connect timeout
    NoReply,         // a request had no reply within the reply timeout
    Stopped,         // the owner ended it
};

struct SessionEnd {
    EndReason reason = EndReason::Closed;
    // What the socket said of it, when it said anything.
    std::optional<QAbstractSocket::SocketError> error;
    QString errorText;
    std::optional<protocol::Request> unanswered; // NoReply: the request
    int timeoutMs = 0;                           // ConnectTimedOut and NoReply: the wait
    bool wasConnected = false;
    bool reset = false;           // Closed: by a reset rather than in good order
    std::optional<int> retryInMs; // when the next attempt is planned
};

// What became of one request.
struct RequestResult {
    enum class Outcome {
        Answered,        // its reply came
        Sent,            // it has gone out, and the module sends no reply to it
        Refused,         // the module answered 0F
        NotConnected,    // nothing was sent
        ConnectionEnded, // the connection ended first (`end` says how)
    };
    Outcome outcome = Outcome::Answered;
    protocol::Request request;
    std::optional<SessionEnd> end;
    [[nodiscard]] bool ok() const {
        return outcome == Outcome::Answered || outcome == Outcome::Sent;
    }
};

// A packet from the module, as it arrived.
struct ReceivedPacket {
    QDateTime when;
    protocol::Bytes bytes;
    const protocol::Packet& packet;
    bool heartbeatReply = false; // the answer to the session's own link check
    bool answersRequest = false; // the answer (or 0F) to a request sent with send()
    // A link check's answer: nanoseconds since the check was written.
    std::optional<qint64> roundTripNs;
};

// The texts every program says these in: "connection refused", "timed out
// after 2000 ms", "closed by the module", "no reply to 03 within 2000 ms";
// a request's result text is empty when it went well.
[[nodiscard]] QString endText(const SessionEnd& end);
[[nodiscard]] QString resultText(const RequestResult& result);
[[nodiscard]] QString codeText(const protocol::Request& request);

// One conversation with a module over the client socket: the connection, the
// packets read from it, requests matched to their replies, and as the owner
// asks, a connect timeout, a reply timeout, link checks (heartbeat) and
// reconnecting after a back-off. Every program talks to its module through
// one of these; the window with everything optional off and raw reads.
//
// It reports typed events: `connected`, every read (`bytesRead`), each packet
// (`packetReceived`, in packet mode), and the end of a connection or of an
// attempt (`ended`) with its reason. `disconnected` and `socketError` pass
// the socket's own notifications on, for the window, which shows them as its
// Parts say.
class ModuleSession : public QObject {
    Q_OBJECT
public:
    enum class Reading {
        Packets,  // split into the module's packets, each reported once
        RawReads, // each read notification one read of at most kReceiveBufferSize
                  // bytes, zero-filled to what the socket announced
    };
    struct Settings {
        Reading reading = Reading::Packets;
        int connectTimeoutMs = 0; // 0: the attempt lasts as long as the socket's
        int replyTimeoutMs = 0;   // 0: requests wait for their replies without end
        int heartbeatMs = 0;      // 0: no link checks
        bool reconnect = false;   // after an end, the next attempt after a back-off
        int stableMs = 0;         // connected this long: the back-off starts again
        bool peerNames = false;   // look the peer's name up on connect
        // At most this much is read (and handed out) per read notification
        // in packet mode: smaller keeps a flooding module's turn of the event
        // loop short beside other connections.
        qint64 readChunk = 64 * 1024;
    };
    using Done = std::function<void(const RequestResult&)>;

    static constexpr qint64 kReadChunk = 64 * 1024; // the most readChunk may be
    // A reply waits behind what the module sent before it. A module that is
    // flooding when a reply is due (more waits to be read, or at least
    // kBusyBytes came in since the reply was last due) is busy, not gone: the
    // reply is given another reply timeout, until kReplyBacklogBytes have been
    // read since the request (more than the sockets' buffers hold; what a
    // module sends at full speed on 100 Mbit/s in about a second and a half).
    // A module that only chatters sends far less than kBusyBytes.
    static constexpr qint64 kBusyBytes = 64 * 1024;
    static constexpr qint64 kReplyBacklogBytes = 16 * 1024 * 1024;

    explicit ModuleSession(Settings settings, QObject* parent = nullptr);
    ~ModuleSession() override;

    // Where to connect; refused (brimal::Error) while connected to another place.
    void setEndpoint(const QString& host, int port);
    // Connects unless connected or connecting; with reconnecting on, keeps
    // connecting until `stop`.
    void start();
    // Ends the connection in good order, or gives up the attempt, and stops
    // reconnecting; `ended` says Stopped.
    void stop();
    // From the next heartbeat or request on.
    void setTiming(int heartbeatMs, int replyTimeoutMs);

    [[nodiscard]] bool isConnected() const { return phase_ == Phase::Connected; }
    [[nodiscard]] bool isActive() const {
        return phase_ == Phase::Connecting || phase_ == Phase::Connected;
    }

    // Sends `request`; `done` is called once with what became of it (at once
    // when not connected). Replies are matched in the order the requests went.
    void send(const protocol::Request& request, Done done = {});
    // Sends bytes as one frame without waiting for anything; `request` is
    // what they ask, when the module knows it.
    void sendFrame(const protocol::Frame& frame,
                   const std::optional<protocol::Request>& request = std::nullopt);
    // One read, as a read notification makes it.
    void readNow();
    // Reads what is waiting now (before the owner ends the conversation).
    void readWaiting();

    [[nodiscard]] AsyncClientSocket& socket() { return *socket_; }
    [[nodiscard]] const AsyncClientSocket& socket() const { return *socket_; }

signals:
    void connected();
    void bytesRead(protocol::Bytes bytes);
    void packetReceived(const brimal::link::ReceivedPacket& packet);
    void ended(const brimal::link::SessionEnd& end);
    void disconnected();
    void socketError(brimal::link::AsyncClientSocket::ErrorEvent kind,
                     QAbstractSocket::SocketError error, const QString& text);

private:
    enum class Phase { Idle, Connecting, Connected, Ending };
    struct Pending {
        protocol::Request request;
        qint64 deadline = -1; // on the session's clock; -1 none
        Done done;
        bool heartbeat = false;
        qint64 readBefore = 0;  // bytesRead_ when it was sent
        qint64 readWhenDue = 0; // bytesRead_ when it was last due
        qint64 sentNs = 0;      // on the session's clock
    };

    // The one place the socket's notifications are bound.
    void attachSocket();
    void connectNow();
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError(AsyncClientSocket::ErrorEvent kind, QAbstractSocket::SocketError error,
                       const QString& text);
    void onPacket(protocol::Bytes bytes, const protocol::Packet& packet, const QDateTime& when);
    void onHeartbeat();
    void onReplyTimeout();
    void onConnectTimeout();
    void armReplyTimer();
    void writeFrame(const protocol::Frame& frame);
    // Ends the connection or attempt from this side, for `end`'s reason.
    void endHere(SessionEnd end);
    // Gives up a connect attempt: its socket goes, a fresh one takes its place.
    void abandonAttempt();
    // Reports the end of an attempt whose connect failed.
    void finishFailedAttempt();
    // After a connection or attempt ended: fails what waits, reports, plans the next.
    void finish(SessionEnd end);

    Settings settings_;
    std::unique_ptr<AsyncClientSocket> socket_;
    QString host_;
    int port_ = 0;
    Phase phase_ = Phase::Idle;
    bool stopped_ = true;
    protocol::PacketReader reader_;
    std::deque<Pending> pending_;
    std::optional<SessionEnd> ending_;  // why this side is ending the connection
    std::optional<SessionEnd> failure_; // what the socket said of the last failure
    quint64 attempt_ = 0;
    QTimer replyTimer_; // the connect timeout while connecting
    QTimer heartbeat_;
    QTimer retry_;
    QElapsedTimer clock_;
    qint64 bytesRead_ = 0; // in packet mode, ever
    qint64 connectedAt_ = 0;
    Backoff backoff_;
    bool feeding_ = false;               // the reader is handing out packets
    std::vector<std::uint8_t> deferred_; // read meanwhile, fed after them
};

} // namespace brimal::link
