#pragma once

#include "cli/options.h"
#include "link/backoff.h"
#include "link/client_socket.h"
#include "link/local_clock.h"
#include "protocol/packet_reader.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace brimal::cli {

// Set while a line is being written to standard output: a signal that comes
// then ends the process at once, since a reader that has stopped reading
// would otherwise keep the write, and the run, waiting.
inline volatile std::sig_atomic_t writingOutput = 0;

// One run of brimal-cli: connect, send, wait for the answer (or watch), print
// every packet, and end with an exit status. Everything is loud: each failure
// says what happened on standard error and has its own status.
class Session : public QObject {
    Q_OBJECT
public:
    explicit Session(Options options, QObject* parent = nullptr);

    void start();
    // Ends the run now (SIGINT, SIGTERM): what has arrived is printed, the
    // connection closes in good order.
    void interrupt();

    [[nodiscard]] int exitCode() const { return exitCode_; }

signals:
    void finished(int exitCode);

private:
    enum class Phase { Connecting, Waiting, Watching, Reconnecting, Done };

    void onConnected();
    void onDisconnected();
    void onReadable();
    void onError(link::AsyncClientSocket::ErrorEvent kind, QAbstractSocket::SocketError error,
                 const QString& text);
    void onDeadline();
    void connectNow();
    // Watch with --reconnect: the next attempt after a back-off.
    void retryLater(const QString& reason);
    void finish(Exit status, const QString& message = {});
    void cannotConnect(const QString& reason);

    void printPacket(const QDateTime& when, protocol::Bytes bytes, const protocol::Packet& packet);
    void printSent(const QDateTime& when, const protocol::Frame& bytes);
    void printEvent(const QString& event, const QString& reason);
    // Writes a line to standard output; false once the reader has gone away.
    bool writeOut(const QByteArray& line);
    [[nodiscard]] QString where() const;

    Options options_;
    link::AsyncClientSocket socket_;
    protocol::PacketReader reader_;
    QTimer deadline_;
    QTimer retry_;
    Phase phase_ = Phase::Connecting;
    QString failure_; // why the last attempt failed
    int packets_ = 0;
    link::Backoff backoff_;
    bool everConnected_ = false;
    int exitCode_ = 0;
    const std::string timeSeparator_ = link::timeSeparator();
};

} // namespace brimal::cli
