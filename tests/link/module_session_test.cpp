// The module session over a real socket, against a loopback peer and against
// the simulator: what the socket tells (connects, reads, closes, resets,
// failures) reaches the conversation, and its events reach the signals and
// callbacks. The conversation's own rules are tested without sockets in
// tests/protocol/conversation_test.cpp.
#include "link/module_session.h"
#include "sim/simulator.h"
#include "support/loopback_peer.h"
#include "support/plain_socket.h"

#include <QSignalSpy>
#include <QTest>

using namespace brimal;
using link::EndReason;
using link::ModuleSession;
using link::RequestResult;
using test::LoopbackPeer;

namespace {

// A session with everything it reports recorded.
struct Recorded {
    explicit Recorded(ModuleSession::Settings settings) : session(settings) {
        QObject::connect(&session, &ModuleSession::packetReceived, &session,
                         [this](const link::ReceivedPacket& p) {
                             packets << QByteArray(reinterpret_cast<const char*>(p.bytes.data()),
                                                   static_cast<qsizetype>(p.bytes.size()));
                             heartbeatReplies += p.heartbeatReply ? 1 : 0;
                             if (p.roundTripNs)
                                 roundTrips << *p.roundTripNs;
                         });
        QObject::connect(&session, &ModuleSession::ended, &session,
                         [this](const link::SessionEnd& end) { ends << end; });
        QObject::connect(&session, &ModuleSession::connected, &session, [this] { ++connects; });
    }
    ModuleSession::Done record() {
        return [this](const RequestResult& r) { results << r; };
    }
    void open(const QString& host, int port) {
        session.setEndpoint(host, port);
        session.start();
    }

    ModuleSession session;
    QList<QByteArray> packets;
    QList<RequestResult> results;
    QList<link::SessionEnd> ends;
    int connects = 0;
    int heartbeatReplies = 0;
    QList<qint64> roundTrips; // of the packets that carried one
};

ModuleSession::Settings packets(int replyTimeoutMs = 0) {
    ModuleSession::Settings s;
    s.replyTimeoutMs = replyTimeoutMs;
    return s;
}

QByteArray hex(const char* text) {
    return QByteArray::fromHex(text);
}

} // namespace

class ModuleSessionTest : public QObject {
    Q_OBJECT
private slots:
    void repliesMatchRequestsInOrder();
    void refusedAndUnansweredRequests();
    void endReasons_data();
    void endReasons();
    void heartbeatRepliesAreMarked();
    void reconnectsAfterABackoff();
    void talksToTheSimulator();
};

void ModuleSessionTest::repliesMatchRequestsInOrder() {
    LoopbackPeer peer;
    // Both replies in one write, and a report between them, split oddly.
    peer.setResponder([](const QByteArray& chunk) {
        return chunk == hex("0304") ? hex("0303000102") + hex("3102fe") + hex("041234")
                                    : QByteArray();
    });
    Recorded rec(packets(5000));
    rec.open(peer.host(), peer.port());
    QTRY_COMPARE(rec.connects, 1);
    rec.session.send(protocol::GetType{}, rec.record());
    rec.session.send(protocol::GetSerial{}, rec.record());
    QTRY_COMPARE(rec.results.size(), 2);
    QCOMPARE(rec.results[0].outcome, RequestResult::Outcome::Answered);
    QCOMPARE(rec.results[1].outcome, RequestResult::Outcome::Answered);
    QVERIFY(std::holds_alternative<protocol::GetSerial>(rec.results[1].request));
    QCOMPARE(rec.packets, (QList<QByteArray>{hex("0303000102"), hex("3102fe"), hex("041234")}));
    // A request without a reply is done once it has gone out.
    rec.session.send(protocol::Reboot{}, rec.record());
    QCOMPARE(rec.results.last().outcome, RequestResult::Outcome::Sent);
}

void ModuleSessionTest::refusedAndUnansweredRequests() {
    LoopbackPeer peer;
    peer.setResponder([](const QByteArray& chunk) {
        return chunk.startsWith('\x30') ? hex("0f") : QByteArray();
    });
    Recorded rec(packets(20));
    rec.open(peer.host(), peer.port());
    QTRY_COMPARE(rec.connects, 1);
    rec.session.send(protocol::SetInputOptions{1, 1, 5}, rec.record());
    QTRY_COMPARE(rec.results.size(), 1);
    QCOMPARE(rec.results[0].outcome, RequestResult::Outcome::Refused);
    QCOMPARE(link::resultText(rec.results[0]), "the module did not take 30 (0F)");
    // Nothing answers 01: the session's timer gives up the connection, and
    // every request still waiting learns why.
    rec.session.send(protocol::LinkCheck{}, rec.record());
    rec.session.send(protocol::GetInputStates{}, rec.record());
    QTRY_COMPARE(rec.ends.size(), 1);
    QCOMPARE(rec.ends[0].reason, EndReason::NoReply);
    QCOMPARE(link::endText(rec.ends[0]), "no reply to 01 within 20 ms");
    QCOMPARE(rec.results.size(), 3);
    QCOMPARE(rec.results[1].outcome, RequestResult::Outcome::ConnectionEnded);
    QCOMPARE(link::resultText(rec.results[2]), "no reply to 01 within 20 ms");
    QVERIFY(!rec.session.isConnected());
    rec.session.send(protocol::LinkCheck{}, rec.record());
    QCOMPARE(rec.results.last().outcome, RequestResult::Outcome::NotConnected);
    QTRY_COMPARE(peer.openConnections(), 0);
}

void ModuleSessionTest::endReasons_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("reason");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("wasConnected");
    QTest::newRow("refused") << "refused" << int(EndReason::CannotConnect) << "connection refused"
                             << false;
    QTest::newRow("no host") << "no host" << int(EndReason::CannotConnect) << "name not found"
                             << false;
    QTest::newRow("closed") << "close" << int(EndReason::Closed) << "closed by the module" << true;
    QTest::newRow("reset") << "reset" << int(EndReason::Closed) << "closed by the module" << true;
    QTest::newRow("stopped") << "stop" << int(EndReason::Stopped) << "stopping" << true;
}

void ModuleSessionTest::endReasons() {
    QFETCH(QString, how);
    LoopbackPeer peer;
    Recorded rec(packets());
    if (how == "refused")
        rec.open("127.0.0.1", test::refusingPort());
    else if (how == "no host")
        rec.open("", peer.port());
    else
        rec.open(peer.host(), peer.port());
    if (rec.session.isActive() && how != "refused") {
        QTRY_COMPARE(rec.connects, 1);
        if (how == "close")
            peer.closeAll();
        else if (how == "reset")
            peer.resetAll();
        else
            rec.session.stop();
    }
    QTRY_COMPARE(rec.ends.size(), 1);
    QFETCH(int, reason);
    QFETCH(QString, text);
    QFETCH(bool, wasConnected);
    QCOMPARE(int(rec.ends[0].reason), reason);
    QCOMPARE(link::endText(rec.ends[0]), text);
    QCOMPARE(rec.ends[0].wasConnected, wasConnected);
    QVERIFY(!rec.session.isActive());
    // Skipped rather than expected to fail: wine may yet tell a reset apart
    // now and then, which would fail the run.
    if (how == "reset" && brimal::test::plain::underWine())
        QSKIP("wine has no SIO_TCP_INFO, and the reset's error is Qt's once read: "
              "a reset mostly reads as a close");
    QCOMPARE(rec.ends[0].reset, how == "reset");
}

void ModuleSessionTest::heartbeatRepliesAreMarked() {
    LoopbackPeer peer;
    peer.setResponder([](const QByteArray& chunk) {
        QByteArray reply;
        for (char c : chunk)
            if (c == '\x01')
                reply += '\x01';
        return reply;
    });
    ModuleSession::Settings s = packets(1000);
    s.heartbeatMs = 20;
    Recorded rec(s);
    rec.open(peer.host(), peer.port());
    QTRY_VERIFY(rec.heartbeatReplies >= 3);
    QCOMPARE(rec.packets.size(), rec.heartbeatReplies);
    // A link check of the owner's own is no heartbeat.
    const int before = rec.heartbeatReplies;
    rec.session.send(protocol::LinkCheck{}, rec.record());
    QTRY_COMPARE(rec.results.size(), 1);
    QCOMPARE(rec.packets.size() - rec.heartbeatReplies, 1);
    QVERIFY(rec.heartbeatReplies >= before);
    // Each heartbeat's answer, and only that, carries its round trip.
    QCOMPARE(rec.roundTrips.size(), rec.heartbeatReplies);
    for (const qint64 ns : std::as_const(rec.roundTrips))
        QVERIFY2(ns > 0 && ns < 1'000'000'000, qPrintable(QString::number(ns)));
}

void ModuleSessionTest::reconnectsAfterABackoff() {
    LoopbackPeer peer;
    ModuleSession::Settings s = packets();
    s.reconnect = true;
    s.firstRetryMs = 20;
    Recorded rec(s);
    rec.open(peer.host(), peer.port());
    QTRY_COMPARE(rec.connects, 1);
    peer.closeAll();
    QTRY_COMPARE(rec.ends.size(), 1);
    QVERIFY(rec.ends[0].wasConnected);
    QVERIFY(rec.ends[0].retryInMs.has_value());
    QVERIFY(*rec.ends[0].retryInMs >= 15 && *rec.ends[0].retryInMs <= 25);
    QTRY_COMPARE(rec.connects, 2);
    rec.session.stop();
    QCOMPARE(rec.ends.last().reason, EndReason::Stopped);
    QVERIFY(!rec.ends.last().retryInMs);
}

void ModuleSessionTest::talksToTheSimulator() {
    sim::Options options;
    options.port = 0;
    options.quiet = true;
    options.split = true; // every reply a byte at a time
    sim::Simulator simulator(options);
    QVERIFY(simulator.start());
    Recorded rec(packets(5000));
    rec.open("127.0.0.1", simulator.port());
    QTRY_COMPARE(rec.connects, 1);
    rec.session.send(protocol::GetType{}, rec.record());
    rec.session.send(protocol::GetInputOptions{2}, rec.record());
    rec.session.send(protocol::GetInputStates{}, rec.record());
    QTRY_COMPARE(rec.results.size(), 3);
    for (const RequestResult& r : rec.results)
        QCOMPARE(r.outcome, RequestResult::Outcome::Answered);
    // An input change while 31 2 is answered: the report and the answer
    // are told apart.
    simulator.toggleInput(2);
    QTRY_COMPARE(rec.packets.size(), 4);
    QCOMPARE(rec.packets[1].size(), 5);
    QCOMPARE(rec.packets[3].size(), 3);
    QCOMPARE(rec.packets[3].at(1), '\x02');
}

QTEST_GUILESS_MAIN(ModuleSessionTest)
#include "module_session_test.moc"
