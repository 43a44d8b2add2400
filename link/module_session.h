#pragma once

#include "link/backoff.h"
#include "link/client_socket.h"
#include "protocol/conversation.h"
#include "protocol/messages.h"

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

// The conversation's values, under the names the programs know them by.
using EndReason = protocol::EndReason;
using SessionEnd = protocol::SessionEnd;
using RequestResult = protocol::RequestResult;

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
// reconnecting after a back-off. The rules are protocol::Conversation's; this
// drives it with the socket and one timer set to its next deadline. Every
// program talks to its module through one of these; the window with
// everything optional off and raw reads.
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
        int firstRetryMs = protocol::Backoff::kFirstMs; // the back-off's first step
        bool peerNames = false;                         // look the peer's name up on connect
        // At most this much is read (and handed out) per read notification
        // in packet mode: smaller keeps a flooding module's turn of the event
        // loop short beside other connections.
        qint64 readChunk = 64 * 1024;
    };
    using Done = std::function<void(const RequestResult&)>;

    static constexpr qint64 kReadChunk = 64 * 1024; // the most readChunk may be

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

    [[nodiscard]] bool isConnected() const { return core_.isConnected(); }
    [[nodiscard]] bool isActive() const { return core_.isActive(); }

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
    // What the socket said of its last failure, kept for the end it causes.
    struct Failure {
        int error = 0;
        std::string text;
    };

    // The one place the socket's notifications are bound.
    void attachSocket();
    void onSocketConnected();
    void onSocketDisconnected();
    void onSocketError(AsyncClientSocket::ErrorEvent kind, QAbstractSocket::SocketError error,
                       const QString& text);
    void onTimer();
    // Carries out what the conversation asks, then sets the timer. Packets
    // are read out only by the outermost call: a handler that sends or stops
    // has its writes and ends carried out at once, and the packets after its
    // own wait for it to return.
    void drain();
    void handle(protocol::Event& event);
    void deliver(const protocol::RequestResult& result);
    // Gives up a connect attempt: its socket goes, a fresh one takes its place.
    void abandonAttempt();
    // Reports the end of an attempt whose connect failed.
    void finishFailedAttempt();
    void feed(protocol::Bytes bytes);
    [[nodiscard]] protocol::Nanos now() const { return clock_.nsecsElapsed(); }

    Settings settings_;
    std::unique_ptr<AsyncClientSocket> socket_;
    QString host_;
    int port_ = 0;
    protocol::Conversation core_;
    std::optional<Failure> failure_;
    quint64 attempt_ = 0;
    QTimer timer_; // at the conversation's next deadline
    QElapsedTimer clock_;
    std::uint64_t lastTag_ = 0;
    std::deque<std::pair<std::uint64_t, Done>> done_; // by tag, in the order sent
    int depth_ = 0;                                   // drain() calls under way
    int reading_ = 0;                                 // a read's packets are being handed out
    QDateTime readAt_;                                // of the read being handed out
    std::vector<std::uint8_t> deferred_;              // read meanwhile, fed after them
};

} // namespace brimal::link
