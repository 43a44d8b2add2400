#pragma once

#include <QByteArrayView>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpSocket>

namespace brimal::link {

// A non-blocking TCP client with the behaviour the terminal is written
// against: `Host`, `Port` and `Active` properties, and four notifications.
//
// - Setting `Host` or `Port` to an equal value (host compared ignoring ASCII
//   case) changes nothing; a different value is refused while active.
// - Activation from Idle starts the lookup and connect and returns at once;
//   `active()` turns true only once connected, and `connected` follows.
// - Deactivation while connected: inactive, `disconnected` (the peer's name can
//   still be asked for), then the socket is closed. While connecting it changes
//   nothing: the attempt goes on. There is at most one attempt or connection.
// - Failures go to `error` with a kind and a code by reference. A handler that
//   leaves the code at 0 silences it; otherwise it is raised as brimal::Error.
//
// Received bytes are announced by `readable` until all of them are taken, so a
// handler that takes only part of them is called again in the same turn.
class AsyncClientSocket : public QObject {
    Q_OBJECT
public:
    enum class ErrorEvent { General, Send, Receive, Connect, Disconnect, Accept, Lookup };
    Q_ENUM(ErrorEvent)
    enum class State { Idle, Connecting, Connected };
    Q_ENUM(State)

    // Qt's own read buffer is bounded so that a flooding peer meets TCP's
    // back-pressure instead of our memory.
    static constexpr qint64 kReadChunk = 256 * 1024;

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

signals:
    void connected();
    void disconnected();
    void readable();
    void error(brimal::link::AsyncClientSocket::ErrorEvent kind, int& code);

private:
    void startAttempt();
    void onConnected();
    void onReadyRead();
    void onSocketError(QAbstractSocket::SocketError error);
    void onSocketDisconnected();
    // Ends a live connection: takes what is still waiting, then reports it closed.
    void connectionLost();
    // Reports `error`; raises it when no handler silenced it.
    void reportError(ErrorEvent kind, QAbstractSocket::SocketError error, const QString& text);
    // Lets go of the current socket; it closes (flushing what it still has to
    // send) and deletes itself.
    void releaseSocket(bool flush);

    QString host_;
    int port_ = 0;
    State state_ = State::Idle;
    QPointer<QTcpSocket> socket_;
    QString peerName_;
};

} // namespace brimal::link
