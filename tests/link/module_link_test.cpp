#include "link/local_clock.h"
#include "link_fixture.h"
#include "protocol/text/hex.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using namespace brimal;
using namespace brimal::test;
using State = link::AsyncClientSocket::State;

class ModuleLinkTest : public QObject {
    Q_OBJECT
private slots:
    void firstCommandOnlyConnectsThenSends();
    void commandsWhileConnectedGoOutInOrder();
    void noItemSelectedSendsNothingButReportsStatus();
    void refusedModuleStartsAnAttemptPerCommand();
    void commandBeforeTheRefusalIsReportedStartsItsOwnAttempt();
    void emptyAddressShowsDisconnect();
    void failedLookupShowsDisconnect();
    void moduleWithoutReverseName();
    void changedAddressWhileConnectedIsRefused();
    void hostComparedIgnoringCase();
    void moduleClosesConnection();
    void moduleResetsConnection();
    void deactivateShowsNameThenCloses();
    void zeroByteReadNotification();
    void replyBecomesLogEntry();
    void twoPacketsInOneReadAreOneEntry();
    void burstIsLoggedWholeAndInOrderBeforeClose();
    void timeSeparatorFromLocale_data();
    void timeSeparatorFromLocale();
};

// Connects `rec` to `peer` the way an operator does: a command starts it, and
// the connect text says it is up.
static void connectTo(RecordedLink& rec, const LoopbackPeer& peer) {
    rec.link.sendCommand(endpointOf(peer), std::nullopt);
    QTRY_VERIFY(connectTextShown(rec));
}

void ModuleLinkTest::firstCommandOnlyConnectsThenSends() {
    LoopbackPeer peer;
    RecordedLink rec;
    rec.link.sendCommand(endpointOf(peer), protocol::GetType{});
    QVERIFY(!rec.link.isConnected());
    QVERIFY(rec.panel1.isEmpty());
    QTRY_COMPARE(rec.panel0, QStringList{"Connect to localhost..."});
    QTRY_COMPARE(peer.accepted(), 1);

    rec.link.sendCommand(endpointOf(peer), protocol::GetType{});
    QCOMPARE(rec.panel1, QStringList{"SEND [14:03:07.125]: 03"});
    QTRY_COMPARE(peer.received(), QByteArray("\x03", 1));
    QCOMPARE(peer.accepted(), 1); // the open connection was used, no new one
}

void ModuleLinkTest::commandsWhileConnectedGoOutInOrder() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    QByteArray expected;
    for (int i = 0; i < 2000; ++i) {
        const auto input = std::uint8_t(i % 4);
        const protocol::Request requests[] = {
            protocol::SetInputOptions{input, std::uint8_t(i % 2), std::uint8_t(i & 0xFF)},
            protocol::GetInputOptions{input}, protocol::GetInputStates{}};
        const protocol::Request& r = requests[i % 3];
        rec.link.sendCommand(endpointOf(peer), r);
        const protocol::Frame f = protocol::encode(r);
        expected.append(reinterpret_cast<const char*>(f.data()), qsizetype(f.size()));
    }
    QCOMPARE(rec.panel1.size(), 2000);
    QCOMPARE(rec.panel1.at(0), "SEND [14:03:07.125]: 30 00 00 00");
    QCOMPARE(rec.panel1.at(1), "SEND [14:03:07.125]: 31 01");
    QTRY_COMPARE(peer.received().size(), expected.size());
    QCOMPARE(peer.received(), expected);
}

void ModuleLinkTest::noItemSelectedSendsNothingButReportsStatus() {
    LoopbackPeer peer;
    RecordedLink rec;
    rec.link.sendCommand(endpointOf(peer), std::nullopt);
    QVERIFY(rec.panel1.isEmpty()); // not connected: the status bar is not touched
    QTRY_VERIFY(rec.link.isConnected());
    rec.link.sendCommand(endpointOf(peer), std::nullopt);
    QCOMPARE(rec.panel1, QStringList{"SEND [14:03:07.125]: "});
    QTest::qWait(50);
    QVERIFY(peer.received().isEmpty());
}

void ModuleLinkTest::refusedModuleStartsAnAttemptPerCommand() {
    RecordedLink rec;
    QSignalSpy errors(&rec.link.socket(), &link::AsyncClientSocket::error);
    const link::Endpoint refused{"127.0.0.1", refusingPort()};
    for (int attempt = 1; attempt <= 3; ++attempt) {
        rec.link.sendCommand(refused, protocol::LinkCheck{});
        QTRY_COMPARE(errors.size(), attempt);
        QCOMPARE(rec.link.socket().state(), State::Idle);
    }
    QCOMPARE(errors.first().first().value<link::AsyncClientSocket::ErrorEvent>(),
             link::AsyncClientSocket::ErrorEvent::Connect);
    QVERIFY(rec.events.isEmpty()); // nothing shown
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ModuleLinkTest::commandBeforeTheRefusalIsReportedStartsItsOwnAttempt() {
    // The socket has failed and is inactive; the session reports the end of
    // its attempt from the event loop. A command given before then, as
    // Windows' order of events allows, still makes an attempt of its own.
    RecordedLink rec;
    QSignalSpy errors(&rec.link.socket(), &link::AsyncClientSocket::error);
    const link::Endpoint refused{"127.0.0.1", refusingPort()};
    QObject::connect(&rec.link.socket(), &link::AsyncClientSocket::error, &rec.link, [&] {
        if (errors.size() == 1)
            rec.link.sendCommand(refused, protocol::LinkCheck{});
    });
    rec.link.sendCommand(refused, protocol::LinkCheck{});
    QTRY_COMPARE(errors.size(), 2); // the second attempt, refused in turn
    QTest::qWait(50);
    QCOMPARE(errors.size(), 2);
    QCOMPARE(rec.link.socket().state(), State::Idle);
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ModuleLinkTest::emptyAddressShowsDisconnect() {
    RecordedLink rec;
    rec.link.sendCommand({"", 9761}, protocol::LinkCheck{});
    // Reported inside the activation, before the command returns.
    QCOMPARE(rec.panel0, QStringList{"Disconnect from ..."});
    rec.link.sendCommand({"", 9761}, protocol::LinkCheck{});
    QCOMPARE(rec.panel0.size(), 2);
    QVERIFY(rec.panel1.isEmpty());
    QCOMPARE(rec.link.socket().state(), State::Idle);
}

void ModuleLinkTest::failedLookupShowsDisconnect() {
    RecordedLink rec;
    rec.link.sendCommand({"module.invalid", 9761}, protocol::LinkCheck{});
    QTRY_COMPARE_WITH_TIMEOUT(rec.panel0, QStringList{"Disconnect from ..."}, 20000);
    QCOMPARE(rec.link.socket().state(), State::Idle);
    QVERIFY(rec.panel1.isEmpty());
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ModuleLinkTest::moduleWithoutReverseName() {
    LoopbackPeer peer(QHostAddress("127.0.0.2"));
    QVERIFY(peer.listening());
    RecordedLink rec;
    connectTo(rec, peer);
    QCOMPARE(rec.panel0, QStringList{"Connect to ..."});
    rec.link.deactivate();
    QCOMPARE(rec.panel0, (QStringList{"Connect to ...", "Disconnect from ..."}));
}

void ModuleLinkTest::changedAddressWhileConnectedIsRefused() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    const link::Endpoint otherHost{"127.0.0.2", peer.port()};
    const link::Endpoint otherPort{peer.host(), peer.port() + 1};
    for (const auto& changed : {otherHost, otherPort}) {
        try {
            rec.link.sendCommand(changed, protocol::LinkCheck{});
            QFAIL("the change was taken while connected");
        } catch (const Error& e) {
            QCOMPARE(QString::fromUtf8(e.what()), "Can't change value while socket is active");
        }
    }
    QVERIFY(rec.panel1.isEmpty());
    QVERIFY(rec.link.isConnected());
    rec.link.sendCommand(endpointOf(peer), protocol::LinkCheck{}); // old address still works
    QTRY_COMPARE(peer.received(), QByteArray("\x01", 1));
    QCOMPARE(peer.accepted(), 1);
}

void ModuleLinkTest::hostComparedIgnoringCase() {
    LoopbackPeer peer;
    RecordedLink rec;
    rec.link.sendCommand({"localhost", peer.port()}, std::nullopt);
    QTRY_VERIFY(rec.link.isConnected());
    rec.link.sendCommand({"LocalHost", peer.port()}, protocol::GetSerial{});
    QCOMPARE(rec.panel1, QStringList{"SEND [14:03:07.125]: 04"});
    QCOMPARE(rec.link.socket().host(), "localhost");
}

void ModuleLinkTest::moduleClosesConnection() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    peer.closeAll();
    QTRY_COMPARE(rec.panel0,
                 (QStringList{"Connect to localhost...", "Disconnect from localhost..."}));
    QVERIFY(!rec.link.isConnected());
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ModuleLinkTest::moduleResetsConnection() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    peer.resetAll();
    // Noticed at once and reported like a close, name included.
    QTRY_COMPARE(rec.panel0,
                 (QStringList{"Connect to localhost...", "Disconnect from localhost..."}));
    QCOMPARE(rec.link.socket().state(), State::Idle);
    // The next command is not reported as sent: it only connects again.
    rec.link.sendCommand(endpointOf(peer), protocol::LinkCheck{});
    QVERIFY(rec.panel1.isEmpty());
    QTRY_COMPARE(peer.accepted(), 2);
    QVERIFY(rec.errorBoxes.isEmpty());
}

void ModuleLinkTest::deactivateShowsNameThenCloses() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    rec.link.sendCommand(endpointOf(peer), protocol::Reboot{});
    rec.link.deactivate();
    QCOMPARE(rec.panel0.last(), "Disconnect from localhost...");
    QVERIFY(!rec.link.isConnected());
    // What was sent before the deactivation still arrives, then the close.
    QTRY_COMPARE(peer.received(), QByteArray("\x02", 1));
    QTRY_COMPARE(peer.openConnections(), 0);
    rec.link.deactivate(); // already idle: nothing happens
    QCOMPARE(rec.panel0.size(), 2);
}

void ModuleLinkTest::zeroByteReadNotification() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    rec.link.ClientSocketRead();
    QCOMPARE(rec.entries, QStringList{"05.03.2024 14:03:07.125\r\nREC: \r\n\r\n"});
}

void ModuleLinkTest::replyBecomesLogEntry() {
    LoopbackPeer peer;
    peer.setResponder([](const QByteArray&) { return QByteArray("\x03\x03\x00\x01\x02", 5); });
    RecordedLink rec;
    connectTo(rec, peer);
    rec.link.sendCommand(endpointOf(peer), protocol::GetType{});
    QTRY_COMPARE(rec.entries, QStringList{"05.03.2024 14:03:07.125\r\nREC: 03 03 00 01 02 \r\n"
                                          "Тип модуля (ver.1.2): Brimal-1\r\n"});
}

void ModuleLinkTest::twoPacketsInOneReadAreOneEntry() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    QTRY_COMPARE(peer.openConnections(), 1);
    peer.write(QByteArray("\x01\x01", 2));
    QTRY_COMPARE(rec.entries.size(), 1);
    QCOMPARE(rec.entries.first(),
             "05.03.2024 14:03:07.125\r\nREC: 01 01 \r\nПолучен ответ на проверку связи\r\n");
}

void ModuleLinkTest::burstIsLoggedWholeAndInOrderBeforeClose() {
    LoopbackPeer peer;
    RecordedLink rec;
    connectTo(rec, peer);
    QTRY_COMPARE(peer.openConnections(), 1);
    QByteArray burst(30000, '\0');
    for (int i = 0; i < burst.size(); ++i)
        burst[i] = char((i * 7 + i / 256) & 0xFF);
    peer.write(burst);
    peer.closeAll();
    QTRY_VERIFY(rec.panel0.size() == 2);

    static const QRegularExpression entryShape(
        "^\\d\\d\\.\\d\\d\\.\\d{4} [^\\r]*\\r\\nREC: ([0-9A-F ]*)\\r\\n[^\\r]*\\r\\n$");
    QString dumps;
    for (const QString& entry : rec.entries) {
        const auto m = entryShape.match(entry);
        QVERIFY2(m.hasMatch(), qPrintable(entry.left(80)));
        QVERIFY(m.captured(1).size() <= int(protocol::kReceiveBufferSize) * 3);
        dumps += m.captured(1);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(burst.constData());
    QCOMPARE(dumps, QString::fromStdString(protocol::hexDump({bytes, std::size_t(burst.size())})));
    QVERIFY(rec.entries.size() >= 3);
    // Every entry came before the disconnect text.
    QCOMPARE(rec.events.last(), "panel0:Disconnect from localhost...");
    QCOMPARE(rec.events.count("log"), rec.entries.size());
}

void ModuleLinkTest::timeSeparatorFromLocale_data() {
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QString>("separator");
    QTest::newRow("C") << "C"
                       << ":";
    QTest::newRow("en_US") << "en_US"
                           << ":";
    QTest::newRow("de_DE") << "de_DE"
                           << ":";
    QTest::newRow("fi_FI") << "fi_FI"
                           << ".";
}

void ModuleLinkTest::timeSeparatorFromLocale() {
    QFETCH(QString, locale);
    QFETCH(QString, separator);
    QCOMPARE(QString::fromStdString(link::timeSeparator(QLocale(locale))), separator);
}

QTEST_GUILESS_MAIN(ModuleLinkTest)
#include "module_link_test.moc"
