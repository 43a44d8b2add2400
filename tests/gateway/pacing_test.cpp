// The publish pacing as a token bucket with times handed in: the rate holds
// over any span, a burst never exceeds its bound, and 0 paces nothing.
#include "gateway/pacing.h"

#include <QTest>

using brimal::gateway::Pacer;

namespace {
constexpr qint64 kMs = 1000000;
constexpr qint64 kS = 1000 * kMs;

// Messages sent from `from` to `to` by a sender that asks every `stepNs`.
int sentBetween(Pacer& pacer, qint64 from, qint64 to, qint64 stepNs) {
    int sent = 0;
    for (qint64 t = from; t < to; t += stepNs)
        while (pacer.mayGo(t)) {
            pacer.spend(t);
            ++sent;
        }
    return sent;
}
} // namespace

class PacingTest : public QObject {
    Q_OBJECT
private slots:
    void rateHoldsOverTime_data();
    void rateHoldsOverTime();
    void burstIsBounded();
    void waitNamesTheNextToken();
    void unpacedLetsEverythingGo();
    void aNewRateStartsAFullBucket();
    void aClockThatStandsStillGivesNothing();
};

void PacingTest::rateHoldsOverTime_data() {
    QTest::addColumn<double>("rate");
    QTest::addColumn<qint64>("stepNs");
    QTest::newRow("2000/s, asked every ms") << 2000.0 << kMs;
    QTest::newRow("2000/s, asked every 7 ms") << 2000.0 << 7 * kMs;
    QTest::newRow("2000/s, asked every 100 us") << 2000.0 << kMs / 10;
    QTest::newRow("3/s, asked every ms") << 3.0 << kMs;
    QTest::newRow("100000/s, asked every ms") << 100000.0 << kMs;
}

void PacingTest::rateHoldsOverTime() {
    QFETCH(double, rate);
    QFETCH(qint64, stepNs);
    Pacer pacer(rate, 0);
    // Ten seconds: the rate's worth, and at most one burst more (the bucket
    // starts full).
    const int sent = sentBetween(pacer, 0, 10 * kS, stepNs);
    QVERIFY2(sent >= static_cast<int>(rate * 10 * 0.99), qPrintable(QString::number(sent)));
    QVERIFY2(sent <= static_cast<int>(rate * 10 + pacer.burst()) + 1,
             qPrintable(QString::number(sent)));
}

void PacingTest::burstIsBounded() {
    Pacer pacer(2000, 0);
    QCOMPARE(pacer.burst(), 200.0);
    // A full bucket, then a long quiet spell: still one burst at most.
    QCOMPARE(sentBetween(pacer, 0, 1, 1), 200);
    QCOMPARE(sentBetween(pacer, 3600 * kS, 3600 * kS + 1, 1), 200);
    // A burst given, as small as one.
    Pacer one(50, 1, 0);
    QCOMPARE(sentBetween(one, 0, 1, 1), 1);
    QCOMPARE(sentBetween(one, 20 * kMs, 20 * kMs + 1, 1), 1);
}

void PacingTest::waitNamesTheNextToken() {
    Pacer pacer(1000, 1, 0);
    QCOMPARE(pacer.waitNs(0), 0);
    pacer.spend(0);
    QCOMPARE(pacer.waitNs(0), kMs);
    QCOMPARE(pacer.waitNs(kMs / 4), 3 * kMs / 4);
    QVERIFY(!pacer.mayGo(kMs - 1));
    QVERIFY(pacer.mayGo(kMs));
    QCOMPARE(pacer.waitNs(kMs), 0);
}

void PacingTest::unpacedLetsEverythingGo() {
    Pacer pacer(0, 0);
    QVERIFY(!pacer.paced());
    for (int i = 0; i < 100000; ++i) {
        QVERIFY(pacer.mayGo(0));
        pacer.spend(0);
    }
    QCOMPARE(pacer.waitNs(0), 0);
    Pacer none;
    QVERIFY(none.mayGo(0));
}

void PacingTest::aNewRateStartsAFullBucket() {
    Pacer pacer(10, 0);
    QCOMPARE(sentBetween(pacer, 0, 1, 1), 1);
    pacer.setRate(500, 5 * kMs);
    QCOMPARE(pacer.rate(), 500.0);
    QCOMPARE(sentBetween(pacer, 5 * kMs, 5 * kMs + 1, 1), 50);
    pacer.setRate(0, 6 * kMs);
    QVERIFY(pacer.mayGo(6 * kMs));
}

void PacingTest::aClockThatStandsStillGivesNothing() {
    Pacer pacer(1000, 2, 10 * kS);
    QCOMPARE(sentBetween(pacer, 10 * kS, 10 * kS + 1, 1), 2);
    // Times from before the last one add no tokens.
    QVERIFY(!pacer.mayGo(9 * kS));
    QVERIFY(!pacer.mayGo(10 * kS));
    QVERIFY(pacer.mayGo(10 * kS + kMs));
}

QTEST_GUILESS_MAIN(PacingTest)
#include "pacing_test.moc"
