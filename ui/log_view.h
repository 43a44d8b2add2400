#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPlainTextEdit>
#include <QString>
#include <QTimer>

#include <deque>

namespace brimal::ui {

// How much of the log the memo keeps: at most this many entries and this many
// characters of them (each with its line break; the first line is not
// counted). The newest entry is always shown, however long.
struct LogBudget {
    qsizetype maxEntries;
    qsizetype maxChars;
};

// A single-report entry costs about 450 B in the memo and a full read's dump
// about 7 B per character, so the memo stays near 60 MB whatever arrives and
// for however long. Past about 7 million characters each trim gets far
// slower: the document then compacts its text (it keeps removed characters
// until they are over 96 KB and its buffer is 90% full) in buffers of 16 MB
// and more, each freshly mapped and faulted in.
inline constexpr LogBudget kDefaultLogBudget{50'000, 6'000'000};

// The response memo. Short entries keep their lines in one paragraph (joined by
// line separators), so a copy is rebuilt from the selection's plain text:
// every format reads as if each line were a paragraph of its own. So does the
// text that assistive technology reads.
class LogMemo : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogMemo(QWidget* parent = nullptr);

    // The plain text of [start, end), each line ended by '\n', as
    // toPlainText() reads it.
    [[nodiscard]] QString plainText(int start, int end) const;

protected:
    [[nodiscard]] QMimeData* createMimeDataFromSelection() const override;
};

// Appends log entries to a memo. Entries are collected and the memo catches
// up in one insertion at a time, at most every kCatchUpIntervalMs while they
// keep coming, so a flood costs one layout per catch-up instead of one per
// entry. Nothing is reordered; once the budget is full the oldest whole
// entries go, and the memo's first line says how many have gone so far.
class LogView : public QObject {
    Q_OBJECT
public:
    explicit LogView(QPlainTextEdit* memo, LogBudget budget = kDefaultLogBudget);

    // Adds one entry ("line\r\nline\r\n...\r\n"); like every appended item it
    // is followed by one more line break, so an empty line closes it.
    void append(const QString& entry);
    // Puts every collected entry into the memo now.
    void flush();
    // What each turn of the event loop does: the oldest collected entries,
    // up to a bounded amount.
    void catchUp();

    // Entries removed from the log so far (shown or still collected).
    [[nodiscard]] qint64 removedEntries() const { return removed_; }
    // Entries the memo shows now.
    [[nodiscard]] qsizetype shownEntries();

    // How often, at most, the memo catches up while entries keep coming:
    // often enough that a flood still scrolls by smoothly.
    static constexpr int kCatchUpIntervalMs = 25;
    // How often, at most, assistive technology is told of the log's own
    // changes, and how much of the newest entry it is told.
    static constexpr int kAnnounceIntervalMs = 250;
    static constexpr qsizetype kAnnouncedChars = 2'000;

signals:
    // The newest entry (at most kAnnouncedChars of it, from `position`) as it
    // has just been told to assistive technology.
    void announced(int position, const QString& text);

private:
    struct Span;
    [[nodiscard]] Span entriesFrom(int from, qsizetype atLeastEntries,
                                   qsizetype atLeastChars) const;
    [[nodiscard]] int headerEnd() const;
    [[nodiscard]] int lastEntryParity() const;
    [[nodiscard]] qsizetype lastBlockEntries() const;
    void insertPending();
    void recount();
    void contentsChanged();
    void announce();
    [[nodiscard]] int newestEntryStart() const;

    QPlainTextEdit* memo_;
    LogBudget budget_;
    struct Pending {
        QString text;
        qsizetype chars; // what it takes in the memo, its line break included
    };
    std::deque<Pending> pending_;
    qsizetype pendingChars_ = 0;
    qsizetype shown_ = 0;
    qint64 removed_ = 0;
    qint64 headerCount_ = 0; // what the first line says has been removed
    bool skipped_ = false;   // collected entries went before reaching the memo
    bool editing_ = false;
    bool recount_ = false;
    QTimer flushTimer_;
    QElapsedTimer lastCatchUp_;
    // Assistive technology hears of the log's own changes at most this often.
    QTimer announceTimer_;
    QElapsedTimer announced_;
    bool unannounced_ = false;
};

} // namespace brimal::ui
