#pragma once

#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace brimal::link {

class NameResolver;

// A non-blocking TCP client with the behaviour the terminal is written
// against: `Host`, `Port` and `Active` properties, and four notifications.
//
// - Setting `Host` or `Port` to an equal value (host compared ignoring ASCII
//   case) changes nothing; a different value is refused while active.
// - Activation from Idle starts the lookup and connect and returns at once;
//   `active()` turns true once connected, and sends go out from then on. The
//   peer's name is then looked up without blocking, for at most
//   `peerNameBoundMs()`; `connected` follows when it is known or the bound has
//   passed (without a name). A connection that ends before then reports
//   `connected` and `disconnected` together, without a name.
// - Deactivation while connected: inactive, `disconnected` (the peer's name can
//   still be asked for), then the socket is closed. While connecting it changes
//   nothing: the attempt goes on. There is at most one attempt or connection.
// - Failures go to `error` as values: the kind, Qt's error and its text. They
//   are then raised as brimal::Error, unless the owner has chosen
//   `Failures::Silenced`, in which case `error` and the connection texts are
//   all there is to them.
//
// Received bytes are announced by `readable` until all of them are taken, so a
// handler that takes only part of them is called again in the same turn. No
// received byte is lost when the connection ends: whatever the peer sent
// before a close, a reset or a failed send, and whatever is waiting when the
// connection is deactivated, is announced before `disconnected`.
//
// TCP keep-alive with a user timeout is on, so a peer that vanishes without a
// word ends the connection like a close.
class AsyncClientSocket : public QObject {
    Q_OBJECT
public:
    enum class ErrorEvent { Send, Receive, Connect, Lookup };
    Q_ENUM(ErrorEvent)
    enum class State { Idle, Connecting, Connected };
    Q_ENUM(State)
    // What happens to a failure after `error` has reported it.
    enum class Failures { Raised, Silenced };

    // Qt's own read buffer is bounded so that a flooding peer meets TCP's
    // back-pressure instead of our memory.
    static constexpr qint64 kReadChunk = 256 * 1024;
    static constexpr int kPeerNameBoundMs = 2000;

    // How long the kernel waits before it decides the peer is gone.
    struct KeepAlive {
        int idleS = 10;    // quiet time before the first probe
        int intervalS = 3; // between probes
        int probes = 3;    // unanswered probes that end the connection
        // Unacknowledged data or probes for this long end it too. No shorter
        // than the probes' own course (idle + interval x probes): the kernel
        // counts it from the last data received, so with 10 s, as it once
        // was, a healthy connection quiet for 10 s was ended whenever the
        // answer to a probe took more than the 3 s to the next one (as on a
        // loaded machine).
        int userTimeoutMs = 19000;
    };

    // Looks up the host name of a connected peer and calls `done` once with
    // it (empty when there is none), later, from the event loop.
    using PeerNameLookup = std::function<void(const QHostAddress& peer,
                                              std::function<void(const QString& name)> done)>;

    explicit AsyncClientSocket(QObject* parent = nullptr);
    ~AsyncClientSocket() override;

    [[nodiscard]] QString host() const { return host_; }
    void setHost(const QString& host);
    [[nodiscard]] int port() const { return port_; }
    void setPort(int port);
    [[nodiscard]] bool active() const { return state_ == State::Connected; }
    void setActive(bool active);
    [[nodiscard]] State state() const { return state_; }

    // Bytes that can be read now; 0 when not connected.
    [[nodiscard]] qint64 waitingBytes() const;
    // Takes up to `max` waiting bytes into `buffer`; returns how many it took.
    qint64 read(char* buffer, qint64 max);
    // Writes `bytes` as one send; bytes the kernel cannot take at once are kept
    // and go out in order. Nothing is written when not connected.
    void send(QByteArrayView bytes);
    // Name of the connected peer from a reverse lookup made when the
    // connection came up; empty without a connection or without a name.
    [[nodiscard]] QString peerName() const { return peerName_; }
    // Whether the connection that ended last was reset by the peer rather
    // than closed in good order (known from `disconnected` on).
    [[nodiscard]] bool endedByReset() const { return endedByReset_; }

    // Where peer names come from: a non-blocking resolver of the socket's own
    // by default; tests hand in one that answers when they say so.
    void setPeerNameLookup(PeerNameLookup lookup) { peerNameLookup_ = std::move(lookup); }
    void setPeerNameBoundMs(int ms) { peerNameBound_.setInterval(ms); }
    [[nodiscard]] int peerNameBoundMs() const { return peerNameBound_.interval(); }
    // Applies to connections made from now on.
    void setKeepAlive(const KeepAlive& keepAlive) { keepAlive_ = keepAlive; }
    void setFailures(Failures failures) { failures_ = failures; }

signals:
    void connected();
    void disconnected();
    void readable();
    void error(brimal::link::AsyncClientSocket::ErrorEvent kind, QAbstractSocket::SocketError error,
               const QString& text);

private:
    void startAttempt();
    [[nodiscard]] NameResolver& resolver();
    void addressesFound(const QList<QHostAddress>& found, const QString& error);
    void connectToNextCandidate();
    void onConnected();
    void startPeerNameLookup();
    void peerNameKnown(const QString& name);
    // Reports `connected` now if the peer's name is still being looked up.
    void endPeerNameLookup();
    void applyKeepAlive();
    void onReadyRead();
    // Moves everything received so far out of the socket (Qt's buffer, then
    // what the kernel holds) into our own, before the socket is let go.
    void salvageReceived();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSocketDisconnected();
    // Ends a live connection: takes what is still waiting, then reports it closed.
    void connectionLost();
    // Announces everything received so far; false when a handler ended the
    // connection meanwhile.
    bool announceWhatArrived();
    enum class Release { Abort, Flush };
    // The one way a live connection ends: its socket goes, then `disconnected`.
    void endConnection(Release how);
    // Reports `error`; raises it unless failures are silenced.
    void reportError(ErrorEvent kind, QAbstractSocket::SocketError error, const QString& text);
    // Lets go of the current socket. Flush: it still sends what it was given,
    // then closes and deletes itself, even if this object goes first.
    void releaseSocket(Release how);

    QString host_;
    int port_ = 0;
    State state_ = State::Idle;
    QPointer<QTcpSocket> socket_;
    QString peerName_;
    QByteArray salvaged_;        // received bytes taken out of a socket that is going away
    qintptr receiveHandle_ = -1; // our own handle on the connection, for salvaging
    PeerNameLookup peerNameLookup_;
    NameResolver* resolver_ = nullptr; // made on first use
    QList<QHostAddress> candidates_;   // addresses of the host still to try
    quint64 attemptSerial_ = 0;
    QTimer peerNameBound_;
    bool peerNameLookupRunning_ = false;
    quint64 peerNameLookupSerial_ = 0;
    KeepAlive keepAlive_;
    Failures failures_ = Failures::Raised;
    bool endedByReset_ = false;
};

// Connections that were let go while they still had bytes to send. They belong
// to the application rather than to the socket object that let them go, so a
// command given just before the window closes still leaves.
class ClosingConnections : public QObject {
    Q_OBJECT
public:
    static ClosingConnections& instance();

    // Takes `socket`, which is closing; it is aborted if it has not closed
    // after `graceMs`.
    void adopt(QTcpSocket* socket, int graceMs);
    [[nodiscard]] qsizetype count() const { return closing_.size(); }

signals:
    void allClosed();

private:
    using QObject::QObject;
    void closed(QTcpSocket* socket);

    QSet<QTcpSocket*> closing_;
};

// How long a program waits at its end for its connection to close in good order.
inline constexpr int kCloseBoundMs = 500;

// Ends the application's event loop once every closing connection has closed,
// or after `boundMs` at the latest.
void quitWhenConnectionsClosed(int boundMs = kCloseBoundMs);

} // namespace brimal::link
