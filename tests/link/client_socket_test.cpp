#include "link/client_socket.h"
#include "link/errors.h"
#include "support/loopback_peer.h"

#include <QSignalSpy>
#include <QTest>

using namespace brimal;
using namespace brimal::test;
using link::AsyncClientSocket;
using State = AsyncClientSocket::State;

class ClientSocketTest : public QObject {
    Q_OBJECT
private slots:
    void propertiesTakenWhileInactive();
    void deactivationWhileConnectingLetsTheAttemptFinish();
    void activationWhileConnectingStartsNoSecondAttempt();
    void unsilencedErrorEndsAttemptAndIsRaised();
};

void ClientSocketTest::propertiesTakenWhileInactive() {
    LoopbackPeer peer;
    AsyncClientSocket s;
    s.setHost("LOCALHOST");
    s.setPort(peer.port());
    s.setHost("localhost"); // equal ignoring case: keeps the first spelling
    QCOMPARE(s.host(), "LOCALHOST");
    s.setHost("127.0.0.1");
    // Only the low 16 bits of the port are used.
    s.setPort(peer.port() + 0x10000);
    s.setActive(true);
    QCOMPARE(s.state(), State::Connecting);
    QVERIFY(!s.active());
    QTRY_VERIFY(s.active());
    QCOMPARE(peer.accepted(), 1);

    s.setPort(peer.port() + 0x10000); // equal: fine while active
    QVERIFY_THROWS_EXCEPTION(Error, s.setPort(peer.port()));
    QVERIFY_THROWS_EXCEPTION(Error, s.setHost("127.0.0.2"));
    QCOMPARE(s.host(), "127.0.0.1");
    QVERIFY(s.active());
}

void ClientSocketTest::deactivationWhileConnectingLetsTheAttemptFinish() {
    LoopbackPeer peer;
    AsyncClientSocket s;
    QSignalSpy connected(&s, &AsyncClientSocket::connected);
    QSignalSpy disconnected(&s, &AsyncClientSocket::disconnected);
    s.setHost(peer.host());
    s.setPort(peer.port());
    s.setActive(true);
    s.setActive(false);
    QCOMPARE(s.state(), State::Connecting);
    QTRY_COMPARE(connected.size(), 1);
    QVERIFY(s.active());
    QCOMPARE(disconnected.size(), 0);
}

void ClientSocketTest::activationWhileConnectingStartsNoSecondAttempt() {
    LoopbackPeer peer;
    AsyncClientSocket s;
    s.setHost(peer.host());
    s.setPort(peer.port());
    for (int i = 0; i < 5; ++i)
        s.setActive(true);
    QTRY_VERIFY(s.active());
    QTest::qWait(50);
    QCOMPARE(peer.accepted(), 1);
}

void ClientSocketTest::unsilencedErrorEndsAttemptAndIsRaised() {
    QStringList boxes;
    const auto previous = setExceptionDisplay([&](const QString& t) { boxes << t; });
    AsyncClientSocket s; // no error handler: nothing silences the failure
    QSignalSpy disconnected(&s, &AsyncClientSocket::disconnected);
    s.setHost("127.0.0.1");
    s.setPort(refusingPort());
    s.setActive(true);
    QTRY_COMPARE(boxes.size(), 1);
    // The closing quote sorts before '.', so no full stop is appended.
#ifdef Q_OS_WIN
    // As Windows words it, with Winsock's number.
    QCOMPARE(boxes.first(), "Windows socket error: Connection refused (10061), on API 'connect'");
#else
    QCOMPARE(boxes.first(), "Socket error: Connection refused (111), on API 'connect'");
#endif
    QCOMPARE(disconnected.size(), 1);
    QCOMPARE(s.state(), State::Idle);

    // An empty address is refused inside the activation: the caller gets the error.
    s.setHost("");
    QVERIFY_THROWS_EXCEPTION(Error, s.setActive(true));
    QCOMPARE(disconnected.size(), 2);
    setExceptionDisplay(previous);
}

QTEST_GUILESS_MAIN(ClientSocketTest)
#include "client_socket_test.moc"
