#pragma once

#include <QByteArray>
#include <QObject>
#include <QTcpServer>

class QTcpSocket;

namespace brimal::test {

// A "module" on loopback that writes random bytes to every client for as
// long as it stays, as fast as the client takes them, and answers nothing.
class JunkPeer : public QObject {
public:
    JunkPeer();

    [[nodiscard]] quint16 port() const { return server_.serverPort(); }
    [[nodiscard]] qint64 written() const { return written_; }

private:
    void topUp(QTcpSocket* client);

    QTcpServer server_;
    QByteArray junk_;
    qint64 written_ = 0;
};

} // namespace brimal::test
