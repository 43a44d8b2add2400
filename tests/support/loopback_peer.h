#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <functional>

namespace brimal::test {

// A module stand-in for tests: a real TCP server on a loopback address that
// records every byte it receives and can answer, close, reset and flood.
class LoopbackPeer : public QObject {
    Q_OBJECT
public:
    explicit LoopbackPeer(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    ~LoopbackPeer() override;

    [[nodiscard]] bool listening() const { return server_.isListening(); }
    [[nodiscard]] quint16 port() const { return server_.serverPort(); }
    [[nodiscard]] QString host() const { return server_.serverAddress().toString(); }

    [[nodiscard]] const QByteArray& received() const { return received_; }
    [[nodiscard]] int accepted() const { return accepted_; }
    [[nodiscard]] int openConnections() const;

    // Called with each chunk received; what it returns goes back in one write.
    void setResponder(std::function<QByteArray(const QByteArray& chunk)> responder) {
        responder_ = std::move(responder);
    }

    // Writes `bytes` in one write to every open connection.
    void write(const QByteArray& bytes);
    // Orderly close of every connection.
    void closeAll();
    // Abortive close (linger 0): the client sees a reset.
    void resetAll();
    void stopListening() { server_.close(); }

private:
    void onNewConnection();

    QTcpServer server_;
    QList<QPointer<QTcpSocket>> clients_;
    QByteArray received_;
    int accepted_ = 0;
    std::function<QByteArray(const QByteArray&)> responder_;
};

// A port on 127.0.0.1 on which nothing listens: connecting there is refused.
[[nodiscard]] quint16 refusingPort();

} // namespace brimal::test
