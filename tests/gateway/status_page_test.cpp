// The status page's event streams without a socket: what a stream owes is
// marks on the page's rows, so a reader that falls behind gets each row
// once, in its latest form, whatever changed meanwhile; a new stream begins
// with a reset and every row; a changed set of modules resets every stream.
#include "gateway/status_page.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

using namespace brimal::gateway;

namespace {

ModuleMetrics module(const QString& name, bool up) {
    ModuleMetrics m;
    m.name = name;
    m.up = up;
    m.address = QStringLiteral("127.0.0.1:9761");
    return m;
}

// Everything the stream has now, read in small pieces.
QByteArray drain(HttpStream& stream) {
    QByteArray out;
    char buffer[7];
    for (std::size_t n; (n = stream.read(buffer, sizeof buffer)) > 0;)
        out.append(buffer, static_cast<qsizetype>(n));
    return out;
}

// (event, module name or "") of each event in `text`.
QList<std::pair<QByteArray, QString>> eventsOf(const QByteArray& text) {
    QList<std::pair<QByteArray, QString>> out;
    for (const QByteArray& block : text.split('\n')) {
        if (block.startsWith("event: "))
            out.append({block.mid(7), {}});
        else if (block.startsWith("data: ") && !out.isEmpty())
            out.last().second =
                QJsonDocument::fromJson(block.mid(6)).object().value("name").toString();
    }
    return out;
}

} // namespace

class StatusPageTest : public QObject {
    Q_OBJECT
private slots:
    void aStreamOwesMarksNotAQueue() {
        GatewayMetrics now;
        now.modules = {module("a/1", true), module("a/2", true), module("b", false)};
        int wakes = 0;
        StatusPage page([&] { return now; });
        page.setWake([&] { ++wakes; });
        QVERIFY(StatusPage::serves("/events") && !StatusPage::serves("/events/"));
        HttpAnswer answer = page.answer("/events");
        QCOMPARE(answer.kind, HttpAnswer::Kind::Stream);
        HttpStream& stream = *answer.stream;

        const QByteArray first = drain(stream);
        QVERIFY(first.startsWith("retry: "));
        using E = std::pair<QByteArray, QString>;
        QCOMPARE(eventsOf(first), (QList<E>{{"reset", ""},
                                            {"gateway", ""},
                                            {"module", "a/1"},
                                            {"module", "a/2"},
                                            {"module", "b"}}));
        QVERIFY(!stream.due());

        // Many changes while the reader takes nothing: one event per row
        // that changed, with its last state.
        const int before = wakes;
        for (int i = 1; i <= 3; ++i) {
            now.modules[1].reconnects = static_cast<std::uint64_t>(i);
            page.changed();
            QTRY_COMPARE(wakes, before + i); // looked at again, and the stream told
            QVERIFY(stream.due());
        }
        const QByteArray later = drain(stream);
        QCOMPARE(eventsOf(later), (QList<E>{{"module", "a/2"}}));
        QVERIFY(later.contains("\"reconnects\":3"));

        // Another set of modules: a reset, then every row again.
        now.modules.push_back(module("c", true));
        page.changed();
        QTRY_VERIFY(stream.due());
        const QList<E> again = eventsOf(drain(stream));
        QCOMPARE(again.first(), (E{"reset", ""}));
        QCOMPARE(again.size(), 6); // reset, the gateway's line (its count changed), four rows
    }

    void rowsSayWhatThePageShows() {
        ModuleMetrics m = module("hall-1/door-1", false);
        m.reason = QStringLiteral("connection refused");
        m.unreachable = true;
        m.inputs = {std::uint8_t{1}, std::nullopt, std::uint8_t{0}, std::nullopt};
        m.replies.record(0.0004);
        const QJsonObject row = QJsonDocument::fromJson(StatusPage::rowJson(m)).object();
        QCOMPARE(row.value("status").toString(), "offline");
        QCOMPARE(row.value("reason").toString(), "connection refused");
        QCOMPARE(row.value("unreachable").toBool(), true);
        QVERIFY(row.value("last_seen").isNull());
        QCOMPARE(QJsonDocument(row.value("inputs").toArray()).toJson(QJsonDocument::Compact),
                 "[1,null,0,null]");
        QCOMPARE(row.value("rtt_p50").toDouble(), 0.0005);
        // Online: no reason, and seen "now".
        const QJsonObject up =
            QJsonDocument::fromJson(StatusPage::rowJson(module("x", true))).object();
        QVERIFY(!up.contains("reason") && !up.contains("last_seen"));
        QVERIFY(up.value("rtt_p50").isNull());
    }
};

QTEST_GUILESS_MAIN(StatusPageTest)
#include "status_page_test.moc"
