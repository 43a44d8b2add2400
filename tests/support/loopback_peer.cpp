#include "support/loopback_peer.h"

#include "support/plain_socket.h"

namespace brimal::test {

LoopbackPeer::LoopbackPeer(const QHostAddress& address, quint16 port) {
    server_.listen(address, port);
    connect(&server_, &QTcpServer::newConnection, this, &LoopbackPeer::onNewConnection);
}

LoopbackPeer::~LoopbackPeer() {
    // Closed while the peer is whole: a socket closing in its destructor must
    // not call back into members already gone.
    for (const auto& c : clients_) {
        if (c) {
            c->disconnect();
            c->abort();
        }
    }
}

int LoopbackPeer::openConnections() const {
    int n = 0;
    for (const auto& c : clients_)
        n += c && c->state() == QAbstractSocket::ConnectedState;
    return n;
}

void LoopbackPeer::onNewConnection() {
    while (QTcpSocket* c = server_.nextPendingConnection()) {
        ++accepted_;
        clients_.append(c);
        connect(c, &QTcpSocket::readyRead, this, [this, c] {
            const QByteArray chunk = c->readAll();
            received_ += chunk;
            if (responder_) {
                const QByteArray answer = responder_(chunk);
                if (!answer.isEmpty())
                    c->write(answer);
            }
        });
        connect(c, &QTcpSocket::disconnected, c, &QObject::deleteLater);
    }
}

void LoopbackPeer::write(const QByteArray& bytes) {
    for (const auto& c : clients_)
        if (c && c->state() == QAbstractSocket::ConnectedState)
            c->write(bytes);
}

void LoopbackPeer::closeAll() {
    for (const auto& c : clients_)
        if (c)
            c->disconnectFromHost();
}

void LoopbackPeer::resetAll() {
    for (const auto& c : clients_) {
        if (!c || c->state() != QAbstractSocket::ConnectedState)
            continue;
        plain::resetOnClose(static_cast<plain::Socket>(c->socketDescriptor()));
        c->abort();
    }
}

quint16 refusingPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

} // namespace brimal::test
