#include "support/junk_peer.h"

#include <QRandomGenerator>
#include <QTcpSocket>

namespace brimal::test {

JunkPeer::JunkPeer() {
    junk_.resize(64 * 1024);
    QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(junk_.data()),
                                          junk_.size() / 4);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = server_.nextPendingConnection()) {
            connect(client, &QTcpSocket::bytesWritten, client, [this, client] { topUp(client); });
            connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            topUp(client);
        }
    });
    server_.listen(QHostAddress::LocalHost);
}

void JunkPeer::topUp(QTcpSocket* client) {
    while (client->state() == QAbstractSocket::ConnectedState &&
           client->bytesToWrite() < 4 * junk_.size()) {
        client->write(junk_);
        written_ += junk_.size();
    }
}

} // namespace brimal::test
