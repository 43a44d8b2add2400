// The log view on its own memo with a small budget: what the memo reads,
// what goes once the budget is full, what a copy carries, where the view stays.
#include "ui/log_view.h"

#include <QAccessible>
#include <QAccessibleTextInterface>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QMimeData>
#include <QScrollBar>
#include <QTest>
#include <QTextBlock>

using brimal::ui::kDefaultLogBudget;
using brimal::ui::LogBudget;
using brimal::ui::LogMemo;
using brimal::ui::LogView;

namespace {

const QString kFirstLine = QStringLiteral("response module...");
constexpr qsizetype kAny = 1'000'000'000;

// Entry `i` as the module link makes it; `dumpBytes` bytes in its hex dump,
// `tail` at the end of its last line.
QString entry(int i, int dumpBytes = 3, const QString& tail = {}) {
    QString dump;
    for (int b = 0; b < dumpBytes; ++b)
        dump += QStringLiteral("%1 ").arg((i + b) % 256, 2, 16, QChar(u'0')).toUpper();
    return QStringLiteral("01.02.2026 10:00:%1.000\r\nREC: %2\r\nInput %3%4\r\n")
        .arg(i % 60, 2, 10, QChar(u'0'))
        .arg(dump)
        .arg(i)
        .arg(tail);
}

// What the memo reads with entries [from, to) shown, as it always has.
QString memoText(const QString& firstLine, int from, int to, int dumpBytes = 3,
                 const QString& tail = {}) {
    QString text = firstLine;
    for (int i = from; i < to; ++i)
        text += u'\n' + QString(entry(i, dumpBytes, tail)).remove(u'\r');
    return text;
}

QString countLine(qint64 removed) {
    return removed == 0 ? kFirstLine : QStringLiteral("(%1 earlier entries removed)").arg(removed);
}

// The response memo as the window sets it up, with its log view.
struct Log {
    LogMemo memo;
    LogView* view;

    explicit Log(LogBudget budget = kDefaultLogBudget) {
        memo.setPlainText(kFirstLine);
        memo.setLineWrapMode(QPlainTextEdit::WidgetWidth);
        memo.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        memo.resize(201, 112);
        view = new LogView(&memo, budget);
    }
    void add(int from, int to, bool flushEach = false, int dumpBytes = 3,
             const QString& tail = {}) {
        for (int i = from; i < to; ++i) {
            view->append(entry(i, dumpBytes, tail));
            if (flushEach)
                view->flush();
        }
        view->flush();
    }
};

// Every format a copy of `from`..`to` in `edit` offers, with its bytes.
QList<QPair<QString, QByteArray>> copied(QPlainTextEdit& edit, int from, int to) {
    QTextCursor c(edit.document());
    c.setPosition(from);
    c.setPosition(to, QTextCursor::KeepAnchor);
    edit.setTextCursor(c);
    edit.copy();
    QList<QPair<QString, QByteArray>> out;
    const QMimeData* mime = QApplication::clipboard()->mimeData();
    for (const QString& format : mime->formats())
        out.append({format, mime->data(format)});
    return out;
}

// The memo's text as assistive technology reads it.
QString accessibleText(QPlainTextEdit* memo) {
    QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(memo)->textInterface();
    return text ? text->text(0, text->characterCount()) : QStringLiteral("<no text interface>");
}

} // namespace

class LogViewTest : public QObject {
    Q_OBJECT
private slots:
    void readsAsBefore_data();
    void readsAsBefore();
    void trimsOldestWholeEntries_data();
    void trimsOldestWholeEntries();
    void copyAndPasteReadAsBefore_data();
    void copyAndPasteReadAsBefore();
    void entriesThatNeverReachTheMemoTakeOlderOnesWith();
    void floodCatchesUpOverTurnsInOrder_data();
    void floodCatchesUpOverTurnsInOrder();
    void viewFollowsTheEndOrStaysPut();
    void oldestEntryOnTopBelowAWrappedCountLine();
    void editedMemoStillTrimsWholeEntries();
    void accessibleTextReadsAsPlainText();
};

void LogViewTest::readsAsBefore_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("flushEach");
    QTest::addColumn<int>("dumpBytes");
    QTest::addColumn<QString>("tail");
    QTest::newRow("one entry") << 1 << false << 3 << QString();
    QTest::newRow("five in one batch") << 5 << false << 3 << QString();
    QTest::newRow("twenty, one batch each") << 20 << true << 3 << QString();
    QTest::newRow("no bytes, so no description") << 2 << false << 0 << QString();
    QTest::newRow("full reads of 10,025 bytes") << 3 << true << 10025 << QString();
    QTest::newRow("full reads in one batch") << 3 << false << 10025 << QString();
    QTest::newRow("a CR of its own") << 2 << false << 3 << QStringLiteral("\r!");
    QTest::newRow("full reads with a CR of their own")
        << 3 << false << 10025 << QStringLiteral("\r!\r");
}

void LogViewTest::readsAsBefore() {
    QFETCH(int, entries);
    QFETCH(bool, flushEach);
    QFETCH(int, dumpBytes);
    QFETCH(QString, tail);
    Log log;
    log.add(0, entries, flushEach, dumpBytes, tail);
    const QString expected = memoText(kFirstLine, 0, entries, dumpBytes, tail);
    QCOMPARE(log.memo.toPlainText(), expected);
    QCOMPARE(log.view->shownEntries(), entries);
    QCOMPARE(log.view->removedEntries(), 0);
    // A short entry's lines share a paragraph instead of taking one each; a
    // long one's take a paragraph each.
    if (dumpBytes < 100)
        QVERIFY(log.memo.document()->blockCount() <= 1 + entries);
    else
        QCOMPARE(log.memo.document()->blockCount(), expected.count(u'\n') + 1);
}

void LogViewTest::trimsOldestWholeEntries_data() {
    QTest::addColumn<qsizetype>("maxEntries");
    QTest::addColumn<qsizetype>("maxChars");
    QTest::addColumn<int>("entries");
    QTest::addColumn<bool>("flushEach");
    QTest::addColumn<int>("dumpBytes");
    QTest::addColumn<int>("firstShown");
    const qsizetype small = 1 + QString(entry(0)).remove(u'\r').size(); // one entry's characters
    QTest::newRow("within the budget") << qsizetype(10) << kAny << 10 << true << 3 << 0;
    QTest::newRow("by entries, one batch each") << qsizetype(3) << kAny << 10 << true << 3 << 7;
    QTest::newRow("by entries, one batch") << qsizetype(3) << kAny << 10 << false << 3 << 7;
    QTest::newRow("by entries, past a shared paragraph")
        << qsizetype(5) << kAny << 40 << true << 3 << 35;
    QTest::newRow("by characters") << kAny << 3 * small + 2 << 10 << true << 3 << 7;
    QTest::newRow("by characters, one batch") << kAny << 3 * small << 10 << false << 3 << 7;
    QTest::newRow("full reads, a paragraph each")
        << qsizetype(2) << kAny << 5 << true << 10025 << 3;
    QTest::newRow("full reads over the characters")
        << kAny << qsizetype(70'000) << 6 << true << 10025 << 4;
    QTest::newRow("one entry over the budget is still shown")
        << kAny << qsizetype(10) << 3 << true << 3 << 2;
}

void LogViewTest::trimsOldestWholeEntries() {
    QFETCH(qsizetype, maxEntries);
    QFETCH(qsizetype, maxChars);
    QFETCH(int, entries);
    QFETCH(bool, flushEach);
    QFETCH(int, dumpBytes);
    QFETCH(int, firstShown);
    Log log({maxEntries, maxChars});
    log.add(0, entries, flushEach, dumpBytes);
    QCOMPARE(log.memo.toPlainText(),
             memoText(countLine(firstShown), firstShown, entries, dumpBytes));
    QCOMPARE(log.view->removedEntries(), firstShown);
    QCOMPARE(log.view->shownEntries(), entries - firstShown);

    // The count goes on from where it was.
    log.add(entries, entries + 3, flushEach, dumpBytes);
    const QString text = log.memo.toPlainText();
    const int removed = int(log.view->removedEntries());
    QVERIFY(removed >= firstShown);
    QCOMPARE(text, memoText(countLine(removed), removed, entries + 3, dumpBytes));
}

void LogViewTest::copyAndPasteReadAsBefore_data() {
    QTest::addColumn<int>("from");
    QTest::addColumn<int>("to"); // -1: the end
    QTest::newRow("everything") << 0 << -1;
    QTest::newRow("across entries, mid-line to mid-line") << 25 << 140;
    QTest::newRow("within one line") << 22 << 30;
    QTest::newRow("an entry's last line and the empty one after it") << 50 << 80;
}

void LogViewTest::copyAndPasteReadAsBefore() {
    QFETCH(int, from);
    QFETCH(int, to);
    Log log;
    log.add(0, 3);
    // A memo with one paragraph per line, as it was made before.
    QPlainTextEdit before;
    before.setPlainText(memoText(kFirstLine, 0, 3));
    QCOMPARE(log.memo.toPlainText(), before.toPlainText());
    if (to < 0)
        to = before.document()->characterCount() - 1;

    const auto expected = copied(before, from, to);
    const auto got = copied(log.memo, from, to);
    QCOMPARE(got.size(), expected.size());
    for (qsizetype i = 0; i < got.size(); ++i) {
        QCOMPARE(got[i].first, expected[i].first);
        if (got[i].first.startsWith(QStringLiteral("text/"))) // the ODF archive carries a time
            QCOMPARE(got[i].second, expected[i].second);
    }
    QVERIFY(!QApplication::clipboard()->text().contains(QChar::LineSeparator));

    // Pasted into the memo, it reads as it did there too.
    before.moveCursor(QTextCursor::End);
    before.paste();
    log.memo.moveCursor(QTextCursor::End);
    log.memo.paste();
    QCOMPARE(log.memo.toPlainText(), before.toPlainText());
}

void LogViewTest::entriesThatNeverReachTheMemoTakeOlderOnesWith() {
    // Full reads come faster than the memo takes them, so the oldest of them
    // never reach it; the small entries shown before them would fit in what
    // is left of the budget, but must not stay behind with a gap after them.
    const qsizetype fullRead = 1 + QString(entry(0, 10025)).remove(u'\r').size();
    Log log({kAny, 3 * fullRead + 1000});
    log.add(0, 3);
    for (int i = 3; i < 10; ++i)
        log.view->append(entry(i, 10025));
    log.view->flush();
    QCOMPARE(log.memo.toPlainText(), memoText(countLine(7), 7, 10, 10025));
    QCOMPARE(log.view->removedEntries(), 7);
    QCOMPARE(log.view->shownEntries(), 3);
}

void LogViewTest::floodCatchesUpOverTurnsInOrder_data() {
    QTest::addColumn<int>("entries");
    QTest::addColumn<int>("dumpBytes");
    QTest::newRow("small entries") << 12'000 << 3;
    QTest::newRow("full reads") << 100 << 10025;
}

void LogViewTest::floodCatchesUpOverTurnsInOrder() {
    // More than one turn takes: the memo shows the oldest first, and the rest
    // follows in the next turns of the event loop, whole and in order.
    QFETCH(int, entries);
    QFETCH(int, dumpBytes);
    Log log({kAny, kAny});
    for (int i = 0; i < entries; ++i)
        log.view->append(entry(i, dumpBytes));
    log.view->catchUp();
    const int first = int(log.view->shownEntries());
    QVERIFY2(first > 0 && first < entries, qPrintable(QString::number(first)));
    QCOMPARE(log.memo.toPlainText(), memoText(kFirstLine, 0, first, dumpBytes));
    for (int turn = 0; turn < 1000 && log.view->shownEntries() < entries; ++turn)
        QCoreApplication::processEvents();
    QCOMPARE(log.view->shownEntries(), entries);
    QCOMPARE(log.memo.toPlainText(), memoText(kFirstLine, 0, entries, dumpBytes));
    QCOMPARE(log.view->removedEntries(), 0);
}

void LogViewTest::viewFollowsTheEndOrStaysPut() {
    Log log({40, kAny});
    log.memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log.memo));
    QScrollBar* bar = log.memo.verticalScrollBar();
    log.add(0, 40, true);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());

    // Following the end: still at the end once the oldest entries go.
    log.add(40, 60, true);
    QCOMPARE(log.view->removedEntries(), 20);
    QCOMPARE(bar->value(), bar->maximum());

    // Reading further up: the same line stays on top while older ones go,
    // whole paragraphs of them too.
    const auto topLine = [&] {
        QTextCursor c = log.memo.cursorForPosition(QPoint(1, 1));
        c.movePosition(QTextCursor::StartOfLine);
        c.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
        return c.selectedText();
    };
    bar->setValue(bar->maximum() * 3 / 4);
    while (!topLine().startsWith(QStringLiteral("01.02.2026"))) // a time line: each is another
        bar->setValue(bar->value() - 1);
    const QString reading = topLine();
    log.add(60, 80, true);
    QCOMPARE(log.view->removedEntries(), 40);
    QVERIFY(bar->value() < bar->maximum());
    QCOMPARE(topLine(), reading);

    // Once what was read has gone, the oldest entry left is on top. It comes
    // below the count of removed entries, which a wider font wraps.
    const int countLines = log.memo.document()->firstBlock().layout()->lineCount();
    bar->setValue(countLines);
    log.add(80, 100, true);
    QCOMPARE(log.view->removedEntries(), 60);
    QCOMPARE(bar->value(), countLines);
    // Its first line, or as much of it as a wider font leaves on one line.
    const QString oldest = entry(60).section(u'\r', 0, 0);
    QVERIFY2(!topLine().isEmpty() && oldest.startsWith(topLine()), qPrintable(topLine()));
}

void LogViewTest::oldestEntryOnTopBelowAWrappedCountLine() {
    // A memo too narrow for the count of removed entries on one line, as a
    // wider font makes it (Windows' own, under wine).
    Log log({40, kAny});
    const QFontMetrics metrics = log.memo.fontMetrics();
    const int entryWidth = metrics.horizontalAdvance(entry(40).section(u'\r', 0, 0));
    const int countWidth = metrics.horizontalAdvance(countLine(40));
    const int margins = 2 * int(log.memo.document()->documentMargin()) + 4;
    const int chrome = log.memo.verticalScrollBar()->sizeHint().width() + 2 * log.memo.frameWidth();
    log.memo.resize(chrome + entryWidth + margins, 112);
    QVERIFY(entryWidth + margins < countWidth); // an entry's lines fit, the count's does not
    log.memo.show();
    QVERIFY(QTest::qWaitForWindowExposed(&log.memo));
    QScrollBar* bar = log.memo.verticalScrollBar();
    const auto topLine = [&] {
        QTextCursor c = log.memo.cursorForPosition(QPoint(1, 1));
        c.movePosition(QTextCursor::StartOfLine);
        c.movePosition(QTextCursor::EndOfLine, QTextCursor::KeepAnchor);
        return c.selectedText();
    };
    log.add(0, 80, true);
    QCOMPARE(log.view->removedEntries(), 40);
    const int countLines = log.memo.document()->firstBlock().layout()->lineCount();
    QVERIFY2(countLines > 1, "the count line does not wrap");
    bar->setValue(countLines); // the oldest entry's first line on top
    QCOMPARE(topLine(), entry(40).section(u'\r', 0, 0));

    // What was read goes: the oldest entry left is on top, below the count.
    log.add(80, 100, true);
    QCOMPARE(log.view->removedEntries(), 60);
    QCOMPARE(topLine(), entry(60).section(u'\r', 0, 0));
    QCOMPARE(bar->value(), countLines);
}

void LogViewTest::editedMemoStillTrimsWholeEntries() {
    Log log({3, kAny});
    log.add(0, 3);
    // The operator types into entry 1's last line and at the memo's end.
    const QString text = log.memo.toPlainText();
    QTextCursor typing(log.memo.document());
    typing.setPosition(int(text.indexOf(QStringLiteral("Input 1")) + 7));
    log.memo.setTextCursor(typing);
    QTest::keyClicks(&log.memo, " seen");
    log.memo.moveCursor(QTextCursor::End);
    QTest::keyClicks(&log.memo, "note");
    QString expected = memoText(kFirstLine, 0, 3);
    expected.replace(QStringLiteral("Input 1"), QStringLiteral("Input 1 seen"));
    QCOMPARE(log.memo.toPlainText(), expected + "note");

    // Typed text goes with the entry it was typed into.
    log.add(3, 4);
    expected = memoText(countLine(1), 1, 4);
    expected.replace(QStringLiteral("Input 1"), QStringLiteral("Input 1 seen"));
    expected.replace(QStringLiteral("Input 2\n"), QStringLiteral("Input 2\nnote"));
    QCOMPARE(log.memo.toPlainText(), expected);
    log.add(4, 6);
    expected = memoText(countLine(3), 3, 6);
    QCOMPARE(log.memo.toPlainText(), expected);

    // Whatever else the operator does to it, the budget and the count hold.
    log.memo.selectAll();
    QTest::keyClicks(&log.memo, "notes");
    log.add(6, 10);
    QCOMPARE(log.view->shownEntries(), 3);
    QVERIFY(log.view->removedEntries() >= 4);
    const QString shown = log.memo.toPlainText();
    QVERIFY2(shown.startsWith(countLine(log.view->removedEntries()) + u'\n'), qPrintable(shown));
    QVERIFY2(shown.endsWith(memoText(QString(), 7, 10)), qPrintable(shown));
}

void LogViewTest::accessibleTextReadsAsPlainText() {
    Log log({6, kAny});
    // Each announcement, with whether the accessible text already read as the
    // plain text when it was made: a client that reads on it is not left stale.
    struct Told {
        int position;
        QString text;
        bool fresh;
        qint64 at; // ms
    };
    QList<Told> told;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(
        log.view, &LogView::announced, &log.memo, [&](int position, const QString& text) {
            told.append({position, text, accessibleText(&log.memo) == log.memo.toPlainText(),
                         clock.elapsed()});
        });
    QCOMPARE(accessibleText(&log.memo), kFirstLine);

    // Short entries share paragraphs (their lines joined by line separators),
    // long ones have a paragraph per line; the last batch trims the oldest.
    log.add(0, 4);
    QCOMPARE(accessibleText(&log.memo), memoText(kFirstLine, 0, 4));
    log.add(4, 6, true, 10025);
    QCOMPARE(accessibleText(&log.memo),
             memoText(kFirstLine, 0, 4) + memoText(QString(), 4, 6, 10025));
    log.add(6, 9);
    QCOMPARE(log.view->removedEntries(), 3);
    QCOMPARE(accessibleText(&log.memo), log.memo.toPlainText());
    QAccessibleInterface* memo = QAccessible::queryAccessibleInterface(&log.memo);
    QCOMPARE(memo->text(QAccessible::Value), log.memo.toPlainText());
    const QString text = log.memo.toPlainText();
    const int from = int(text.indexOf(QStringLiteral("Input 7")));
    QCOMPARE(memo->textInterface()->text(from - 5, from + 7), text.mid(from - 5, 12));

    // Four batches in quick succession: the first is told at once, the rest
    // at most once a quarter of a second, each time as the newest entry, at
    // most 2,000 characters of it, never a whole batch. (How many are told
    // depends on how fast the batches go in: a slow, sanitised build may
    // take longer than the interval for one.)
    QTest::qWait(2 * LogView::kAnnounceIntervalMs + 50); // the last one told, and its interval over
    told.clear();
    log.add(9, 10, true, 10025);
    QCOMPARE(told.size(), 1);
    log.add(10, 11);
    log.add(11, 12, true, 10025);
    log.add(12, 13);
    const QString newest = QString(entry(12)).remove(u'\r');
    QTRY_COMPARE(told.constLast().text, newest);
    QTest::qWait(2 * LogView::kAnnounceIntervalMs);
    QVERIFY(told.size() >= 2 && told.size() <= 4);
    QCOMPARE(told.constLast().text, newest);
    QCOMPARE(told[0].text, QString(entry(9, 10025)).remove(u'\r').left(LogView::kAnnouncedChars));
    for (qsizetype i = 1; i < told.size(); ++i) {
        QVERIFY(told[i].text.size() <= LogView::kAnnouncedChars);
        // A coarse timer may fire 5 % early, and the text is read after the
        // interval is measured from: a quarter of slack, still a few a second.
        QVERIFY2(told[i].at - told[i - 1].at >= LogView::kAnnounceIntervalMs * 3 / 4,
                 qPrintable(QString::number(told[i].at - told[i - 1].at)));
    }
    const QString now = log.memo.toPlainText();
    QCOMPARE(now.mid(told.constLast().position, newest.size()), newest);
    for (const Told& t : told)
        QVERIFY(t.fresh);
    QCOMPARE(accessibleText(&log.memo), now);
}

QTEST_MAIN(LogViewTest)
#include "log_view_test.moc"
