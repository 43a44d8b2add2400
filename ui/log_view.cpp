#include "ui/log_view.h"

#include <QAccessible>
#include <QAccessibleEditableTextInterface>
#include <QAccessibleTextInterface>
#include <QAccessibleWidget>
#include <QBuffer>
#include <QCoreApplication>
#include <QMetaMethod>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>

#include <algorithm>
#include <limits>
#include <optional>

namespace brimal::ui {

namespace {

// Marks an entry's characters, its leading line break included, with 0 or 1,
// alternating from entry to entry: where the mark changes, an entry begins.
// Text the operator types inherits the mark of the character before it, so it
// stays with its entry.
constexpr int kEntryMark = QTextFormat::UserProperty;

// Small entries keep their lines in one paragraph and share it with others,
// up to these limits: every paragraph that has once been the memo's last
// keeps a text layout of about 400 B, so a paragraph per line would cost a
// single-report entry five times that. The paragraph an entry joins is laid
// out again, so it stays short.
constexpr qsizetype kEntriesPerBlock = 16;
constexpr qsizetype kBlockChars = 2048;
// What one turn of the event loop puts into the memo at most: a third of the
// default budget, about seventy full reads' dumps. A turn lays out the newest
// paragraph once however much it carries, so a flood costs less in larger
// turns; inserting and trimming grow with what it carries, and this bounds
// how long the window stays away from its input.
constexpr qsizetype kCharsPerTurn = 2'000'000;
// And at most this many entries: an entry costs far more to insert than a
// character of a dump, so a turn of small entries would otherwise take many
// times as long as a turn of dumps.
constexpr qsizetype kEntriesPerTurn = 5'000;

constexpr auto kNoLimit = std::numeric_limits<qsizetype>::max();

const QString kPlainType = QStringLiteral("text/plain");
const QString kHtmlType = QStringLiteral("text/html");
const QString kMarkdownType = QStringLiteral("text/markdown");
const QString kOdfType = QStringLiteral("application/vnd.oasis.opendocument.text");

[[nodiscard]] int markOf(const QTextFragment& f) {
    const QVariant v = f.charFormat().property(kEntryMark);
    return v.isValid() ? v.toInt() : -1;
}

[[nodiscard]] QTextCharFormat entryFormat(int mark) {
    QTextCharFormat format;
    format.setProperty(kEntryMark, mark);
    return format;
}

// What the memo's copy offers: the formats a copy of the same lines, one
// paragraph each, offers, each made only when asked for (a copy of the whole
// log would otherwise build every format of megabytes at once).
class PlainLinesMimeData : public QMimeData {
public:
    explicit PlainLinesMimeData(QString text) : text_(std::move(text)) {}

    [[nodiscard]] QStringList formats() const override {
        if (text_.isEmpty())
            return QMimeData::formats();
        return {kPlainType, kHtmlType, kMarkdownType, kOdfType};
    }

protected:
    [[nodiscard]] QVariant retrieveData(const QString& type, QMetaType preferred) const override {
        if (text_.isEmpty())
            return QMimeData::retrieveData(type, preferred);
        if (type == kPlainType)
            return preferred.id() == QMetaType::QByteArray ? QVariant(text_.toUtf8())
                                                           : QVariant(text_);
        const QTextDocumentFragment fragment = QTextDocumentFragment::fromPlainText(text_);
        if (type == kHtmlType)
            return fragment.toHtml().toUtf8();
        if (type == kMarkdownType)
            return fragment.toMarkdown().toUtf8();
        if (type == kOdfType) {
            QBuffer buffer;
            QTextDocumentWriter writer(&buffer, "ODF");
            writer.write(fragment);
            return buffer.data();
        }
        return {};
    }

private:
    QString text_;
};

// Reads a text document's characters as toPlainText() does.
QString plainFromRaw(QString text) {
    for (QChar& c : text) {
        switch (c.unicode()) {
        case 0xfdd0: // the beginning and end of a frame
        case 0xfdd1:
        case QChar::ParagraphSeparator:
        case QChar::LineSeparator:
            c = u'\n';
            break;
        case QChar::Nbsp:
            c = u' ';
            break;
        default:
            break;
        }
    }
    return text;
}

// What assistive technology sees of the memo: its text as the plain text
// reads, offsets being the document's positions.
class LogMemoAccessible : public QAccessibleWidget,
                          public QAccessibleTextInterface,
                          public QAccessibleEditableTextInterface {
public:
    explicit LogMemoAccessible(LogMemo* memo)
        : QAccessibleWidget(memo, QAccessible::EditableText) {}

    void* interface_cast(QAccessible::InterfaceType t) override {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (t == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }

    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Value)
            return memo()->toPlainText();
        return QAccessibleWidget::text(t);
    }

    [[nodiscard]] QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        s.multiLine = true;
        s.selectableText = true;
        s.editable = !memo()->isReadOnly();
        s.readOnly = memo()->isReadOnly();
        return s;
    }

    // The text interface.
    void selection(int selectionIndex, int* startOffset, int* endOffset) const override {
        *startOffset = *endOffset = 0;
        const QTextCursor c = memo()->textCursor();
        if (selectionIndex == 0 && c.hasSelection()) {
            *startOffset = c.selectionStart();
            *endOffset = c.selectionEnd();
        }
    }
    [[nodiscard]] int selectionCount() const override {
        return memo()->textCursor().hasSelection() ? 1 : 0;
    }
    void addSelection(int startOffset, int endOffset) override {
        setSelection(0, startOffset, endOffset);
    }
    void removeSelection(int selectionIndex) override {
        if (selectionIndex != 0)
            return;
        QTextCursor c = memo()->textCursor();
        c.clearSelection();
        memo()->setTextCursor(c);
    }
    void setSelection(int selectionIndex, int startOffset, int endOffset) override {
        if (selectionIndex != 0)
            return;
        QTextCursor c = memo()->textCursor();
        c.setPosition(clamp(startOffset));
        c.setPosition(clamp(endOffset), QTextCursor::KeepAnchor);
        memo()->setTextCursor(c);
    }
    [[nodiscard]] int cursorPosition() const override { return memo()->textCursor().position(); }
    void setCursorPosition(int position) override {
        QTextCursor c = memo()->textCursor();
        c.setPosition(clamp(position));
        memo()->setTextCursor(c);
    }
    [[nodiscard]] QString text(int startOffset, int endOffset) const override {
        return memo()->plainText(startOffset, endOffset);
    }
    [[nodiscard]] int characterCount() const override {
        return memo()->document()->characterCount() - 1;
    }
    [[nodiscard]] QRect characterRect(int offset) const override {
        QTextCursor c(memo()->document());
        c.setPosition(clamp(offset));
        QRect r = memo()->cursorRect(c);
        const QString ch = memo()->plainText(c.position(), c.position() + 1);
        r.setWidth(ch.isEmpty() || ch == u"\n" ? 1 : memo()->fontMetrics().horizontalAdvance(ch));
        return QRect(memo()->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    [[nodiscard]] int offsetAtPoint(const QPoint& point) const override {
        const QPoint p = memo()->viewport()->mapFromGlobal(point);
        if (!memo()->viewport()->rect().contains(p))
            return -1;
        return memo()->cursorForPosition(p).position();
    }
    void scrollToSubstring(int startIndex, int endIndex) override {
        QTextCursor c = memo()->textCursor();
        c.setPosition(clamp(startIndex));
        c.setPosition(clamp(endIndex), QTextCursor::KeepAnchor);
        memo()->setTextCursor(c);
        memo()->ensureCursorVisible();
    }
    [[nodiscard]] QString attributes(int offset, int* startOffset, int* endOffset) const override {
        // The log has no formatting worth telling: one run of plain text.
        *startOffset = 0;
        *endOffset = characterCount();
        Q_UNUSED(offset);
        return {};
    }

    // The editable text interface: the operator may type into the memo.
    void deleteText(int startOffset, int endOffset) override {
        replaceText(startOffset, endOffset, QString());
    }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int startOffset, int endOffset, const QString& text) override {
        if (memo()->isReadOnly())
            return;
        QTextCursor c(memo()->document());
        c.setPosition(clamp(startOffset));
        c.setPosition(clamp(endOffset), QTextCursor::KeepAnchor);
        c.insertText(text);
    }

private:
    [[nodiscard]] LogMemo* memo() const { return static_cast<LogMemo*>(widget()); }
    [[nodiscard]] int clamp(int offset) const { return std::clamp(offset, 0, characterCount()); }
};

// While the log edits a memo, the memo's own text announcements are dropped:
// they would hand assistive technology every character of each batch,
// inserted and removed. The log tells of its changes itself (LogView::announce).
// Every other update goes on as before.
QAccessible::UpdateHandler outerHandler = nullptr;
const QObject* quietMemo = nullptr;

void quietUpdate(QAccessibleEvent* event) {
    const QAccessible::Event t = event->type();
    if (event->object() == quietMemo &&
        (t == QAccessible::TextInserted || t == QAccessible::TextRemoved ||
         t == QAccessible::TextUpdated))
        return;
    if (outerHandler) {
        outerHandler(event);
        return;
    }
    QAccessible::installUpdateHandler(nullptr);
    QAccessible::updateAccessibility(event);
    QAccessible::installUpdateHandler(quietUpdate);
}

class QuietMemo {
public:
    explicit QuietMemo(const QObject* memo) : active_(QAccessible::isActive() && !quietMemo) {
        if (!active_)
            return;
        quietMemo = memo;
        outerHandler = QAccessible::installUpdateHandler(quietUpdate);
    }
    ~QuietMemo() {
        if (!active_)
            return;
        QAccessible::installUpdateHandler(outerHandler);
        outerHandler = nullptr;
        quietMemo = nullptr;
    }
    QuietMemo(const QuietMemo&) = delete;
    QuietMemo& operator=(const QuietMemo&) = delete;

private:
    bool active_;
};

QAccessibleInterface* logMemoAccessible(const QString& className, QObject* object) {
    if (className == QLatin1String(LogMemo::staticMetaObject.className()))
        if (auto* memo = qobject_cast<LogMemo*>(object))
            return new LogMemoAccessible(memo);
    return nullptr;
}

} // namespace

LogMemo::LogMemo(QWidget* parent) : QPlainTextEdit(parent) {
    static const bool installed = [] {
        QAccessible::installFactory(logMemoAccessible);
        return true;
    }();
    Q_UNUSED(installed);
}

QString LogMemo::plainText(int start, int end) const {
    const int count = document()->characterCount() - 1;
    start = std::clamp(start, 0, count);
    end = std::clamp(end, start, count);
    QTextCursor c(document());
    c.setPosition(start);
    c.setPosition(end, QTextCursor::KeepAnchor);
    return plainFromRaw(c.selectedText());
}

QMimeData* LogMemo::createMimeDataFromSelection() const {
    return new PlainLinesMimeData(textCursor().selection().toPlainText());
}

// Entries from a position where one begins: `end` is where the first entry
// past the limits begins (or the end of the text), `entries` how many lie
// before it, `paragraph` whether it begins a paragraph.
struct LogView::Span {
    int end;
    qsizetype entries;
    bool paragraph;
};

LogView::LogView(QPlainTextEdit* memo, LogBudget budget)
    : QObject(memo), memo_(memo), budget_(budget) {
    // The undo stack would keep every character ever appended or trimmed.
    memo_->setUndoRedoEnabled(false);
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(0);
    connect(&flushTimer_, &QTimer::timeout, this, &LogView::catchUp);
    connect(memo_->document(), &QTextDocument::contentsChange, this, &LogView::contentsChanged);
    announceTimer_.setSingleShot(true);
    connect(&announceTimer_, &QTimer::timeout, this, &LogView::announce);
}

void LogView::contentsChanged() {
    if (editing_)
        unannounced_ = true;
    else
        recount_ = true;
}

int LogView::newestEntryStart() const {
    // Where the newest entry's text begins: after its line break, which is
    // either the paragraph break before its paragraph or its first character.
    const QTextDocument* doc = memo_->document();
    const int last = lastEntryParity();
    int start = -1;
    for (QTextBlock b = doc->lastBlock(); b.isValid() && last >= 0; b = b.previous()) {
        QList<QTextFragment> fragments;
        for (auto it = b.begin(); !it.atEnd(); ++it)
            fragments.append(it.fragment());
        for (auto f = fragments.crbegin(); f != fragments.crend(); ++f) {
            const int m = markOf(*f);
            if (m >= 0 && m != last)
                return start;
            if (m == last)
                start = f->position() == b.position() ? f->position() : f->position() + 1;
        }
    }
    return start;
}

void LogView::announce() {
    // A screen reader hears the newest entry, at most a few times a second,
    // instead of every character of every batch; whatever it reads of the
    // memo through the text interface is the memo as it is now.
    announceTimer_.stop();
    unannounced_ = false;
    announced_.start();
    const int start = newestEntryStart();
    if (start < 0)
        return;
    const QTextDocument* doc = memo_->document();
    const int end = std::min<qsizetype>(doc->characterCount() - 1, start + kAnnouncedChars);
    QTextCursor c(memo_->document());
    c.setPosition(start);
    c.setPosition(end, QTextCursor::KeepAnchor);
    const QString text = plainFromRaw(c.selectedText());
    QAccessibleTextInsertEvent event(memo_, start, text);
    QAccessible::updateAccessibility(&event);
    emit announced(start, text);
}

void LogView::append(const QString& entry) {
    // Each item starts on a line of its own; its own CR LF pairs become line breaks.
    qsizetype returns = 0;
    bool pairsOnly = true;
    for (qsizetype i = entry.indexOf(u'\r'); i >= 0; i = entry.indexOf(u'\r', i + 1)) {
        ++returns;
        pairsOnly = pairsOnly && i + 1 < entry.size() && entry[i + 1] == u'\n';
    }
    const qsizetype size = entry.size() - returns;
    QString text = entry;
    // A long entry keeps a paragraph per line, as before: a full read's dump
    // shares a paragraph with other lines only at twice the cost of laying it out.
    // The memo takes a CR LF pair as the line break it stands for, so such an
    // entry goes in as it came, without a copy of its own.
    if (size < kBlockChars) {
        text.remove(u'\r');
        text.replace(u'\n', QChar::LineSeparator);
    } else if (!pairsOnly) {
        text.remove(u'\r');
    }
    pendingChars_ += 1 + size;
    pending_.push_back({std::move(text), 1 + size});
    // A batch over the budget by itself would push every shown entry out
    // too: its oldest entries never reach the memo.
    while (pending_.size() > 1 &&
           (std::ssize(pending_) > budget_.maxEntries || pendingChars_ > budget_.maxChars)) {
        pendingChars_ -= pending_.front().chars;
        pending_.pop_front();
        ++removed_;
        skipped_ = true;
    }
    // After a quiet spell the entry shows at the next turn; while entries
    // keep coming they wait for the next catch-up, so that a flood is laid out
    // and painted a few dozen times a second instead of once per read.
    if (!flushTimer_.isActive()) {
        const qint64 since =
            lastCatchUp_.isValid() ? lastCatchUp_.elapsed() : qint64(kCatchUpIntervalMs);
        flushTimer_.start(
            int(std::clamp<qint64>(kCatchUpIntervalMs - since, 0, kCatchUpIntervalMs)));
    }
}

qsizetype LogView::shownEntries() {
    if (recount_)
        recount();
    return shown_;
}

LogView::Span LogView::entriesFrom(int from, qsizetype atLeastEntries,
                                   qsizetype atLeastChars) const {
    const QTextDocument* doc = memo_->document();
    Span span{doc->characterCount() - 1, 0, false};
    int mark = -1;
    for (QTextBlock b = doc->findBlock(from); b.isValid(); b = b.next()) {
        for (auto it = b.begin(); !it.atEnd(); ++it) {
            const QTextFragment f = it.fragment();
            const int m = markOf(f);
            if (f.position() + f.length() <= from || m < 0 || m == mark)
                continue;
            // An entry's line break is the paragraph break before it or its first character.
            const bool paragraph = f.position() == b.position() && b.position() > 0;
            const int start = paragraph ? b.position() - 1 : f.position();
            if (span.entries >= atLeastEntries && start - from >= atLeastChars) {
                span.end = start;
                span.paragraph = paragraph;
                return span;
            }
            ++span.entries;
            mark = m;
        }
    }
    return span;
}

int LogView::headerEnd() const {
    return entriesFrom(0, 0, 0).end;
}

int LogView::lastEntryParity() const {
    const QTextDocument* doc = memo_->document();
    for (QTextBlock b = doc->lastBlock(); b.isValid(); b = b.previous()) {
        int mark = -1;
        for (auto it = b.begin(); !it.atEnd(); ++it)
            if (const int m = markOf(it.fragment()); m >= 0)
                mark = m;
        if (mark >= 0)
            return mark;
    }
    return -1;
}

qsizetype LogView::lastBlockEntries() const {
    const QTextBlock last = memo_->document()->lastBlock();
    qsizetype entries = 0;
    int mark = -1;
    for (auto it = last.begin(); !it.atEnd(); ++it)
        if (const int m = markOf(it.fragment()); m >= 0 && m != mark) {
            ++entries;
            mark = m;
        }
    return entries;
}

void LogView::recount() {
    recount_ = false;
    shown_ = entriesFrom(0, kNoLimit, kNoLimit).entries;
}

void LogView::catchUp() {
    // A turn takes a bounded share of a flood, so that the window keeps
    // answering; the rest follows in the next turns, in order.
    if (pendingChars_ <= kCharsPerTurn && std::ssize(pending_) <= kEntriesPerTurn) {
        flush();
        return;
    }
    std::deque<Pending> later;
    qsizetype laterChars = pendingChars_;
    qsizetype now = 0;
    auto split = pending_.begin();
    for (; split != pending_.end() && (now == 0 || (now + split->chars <= kCharsPerTurn &&
                                                    split - pending_.begin() < kEntriesPerTurn));
         ++split)
        now += split->chars;
    later.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
    pending_.erase(split, pending_.end());
    laterChars -= now;
    pendingChars_ = now;
    flush();
    pending_ = std::move(later);
    pendingChars_ = laterChars;
    flushTimer_.start(0);
}

void LogView::flush() {
    flushTimer_.stop();
    if (pending_.empty())
        return;
    lastCatchUp_.start();
    if (recount_)
        recount();
    editing_ = true;
    std::optional<QuietMemo> quiet;
    quiet.emplace(memo_);
    QTextDocument* doc = memo_->document();
    // With the viewport's updates off, moving the view only notes its new top
    // line. Otherwise the memo measures the old top paragraph again, and after
    // a trim that is another paragraph by its number, often a full read's dump
    // laid out for nothing. The viewport is painted once, afterwards.
    QWidget* viewport = memo_->viewport();
    const bool updates = viewport->updatesEnabled();
    viewport->setUpdatesEnabled(false);
    QScrollBar* bar = memo_->verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    // The paragraph at the top of the view and how far into it, to keep
    // the view where it is while the oldest entries go.
    const QTextBlock top = doc->findBlockByLineNumber(bar->value());
    const int topPosition = top.position();
    int topOffset = bar->value() - top.firstLineNumber();

    // Oldest entries out first, so the memo never holds more than its budget.
    const int header = headerEnd();
    const int textEnd = doc->characterCount() - 1;
    // Every shown entry is older than those that never reached the memo, so
    // none of them may stay, whatever room the budget has left.
    const qsizetype overEntries = std::max(shown_ + std::ssize(pending_) - budget_.maxEntries,
                                           skipped_ ? shown_ : qsizetype(0));
    skipped_ = false;
    const qsizetype overChars = (textEnd - header) + pendingChars_ - budget_.maxChars;
    int cutStart = header;
    int cutLength = 0;
    if (overEntries > 0 || overChars > 0) {
        const Span span = entriesFrom(header, std::max<qsizetype>(overEntries, 0),
                                      std::max<qsizetype>(overChars, 0));
        if (span.entries > 0) {
            // The paragraph break under the first line stays: where the cut
            // ends inside a paragraph, the kept entry's line break goes instead.
            cutStart = span.paragraph || span.end == textEnd || header == 0 ? header : header + 1;
            cutLength = span.end - header;
            QTextCursor cut(doc);
            cut.beginEditBlock();
            cut.setPosition(cutStart);
            cut.setPosition(cutStart + cutLength, QTextCursor::KeepAnchor);
            cut.removeSelectedText();
            cut.endEditBlock();
            shown_ -= span.entries;
            removed_ += span.entries;
        }
    }
    int headerDelta = 0;
    if (removed_ != headerCount_) {
        const QString line =
            QCoreApplication::translate("LogMemo", "(%1 earlier entries removed)").arg(removed_);
        QTextCursor first(doc);
        first.beginEditBlock();
        first.setPosition(header, QTextCursor::KeepAnchor);
        first.insertText(line, QTextCharFormat());
        first.endEditBlock();
        headerDelta = int(line.size()) - header;
        headerCount_ = removed_;
    }

    insertPending();

    if (following) {
        bar->setValue(bar->maximum());
    } else if (cutLength > 0 || headerDelta != 0) {
        int position = 0;
        if (topPosition >= cutStart + cutLength) {
            position = topPosition - cutLength + headerDelta;
        } else if (topPosition >= cutStart) {
            position = cutStart + headerDelta + 1; // what was read is gone: the oldest entry left
            topOffset = 0;
        }
        const QTextBlock block = doc->findBlock(std::min(position, doc->characterCount() - 1));
        // A paragraph cut at its start still counts its old lines until laid out again.
        doc->documentLayout()->blockBoundingRect(block);
        bar->setValue(block.firstLineNumber() + topOffset);
    }
    viewport->setUpdatesEnabled(updates);
    quiet.reset();
    editing_ = false;
    if (unannounced_ && !announceTimer_.isActive() &&
        (QAccessible::isActive() ||
         isSignalConnected(QMetaMethod::fromSignal(&LogView::announced)))) {
        const qint64 since = announced_.isValid() ? announced_.elapsed() : kAnnounceIntervalMs;
        if (since >= kAnnounceIntervalMs)
            announce();
        else
            announceTimer_.start(int(kAnnounceIntervalMs - since));
    }
}

void LogView::insertPending() {
    QTextDocument* doc = memo_->document();
    const QTextCharFormat formats[] = {entryFormat(0), entryFormat(1)};
    int mark = lastEntryParity() == 0 ? 1 : 0;
    qsizetype blockEntries = lastBlockEntries();
    qsizetype blockChars = doc->lastBlock().length();
    QTextCursor end(doc);
    // In one edit: a cursor moved or typed with outside of one lays out the
    // paragraph it ends in, and each would keep that layout.
    end.beginEditBlock();
    end.movePosition(QTextCursor::End);
    for (const auto& [text, chars] : pending_) {
        const bool join = blockEntries > 0 && blockEntries < kEntriesPerBlock &&
                          blockChars + chars <= kBlockChars;
        if (!join) {
            blockEntries = 0;
            blockChars = 0;
        }
        end.insertText(QString(join ? QChar::LineSeparator : QChar::ParagraphSeparator),
                       formats[mark]);
        end.insertText(text, formats[mark]);
        blockEntries += 1;
        blockChars += chars;
        mark ^= 1;
    }
    end.endEditBlock();
    shown_ += std::ssize(pending_);
    pending_.clear();
    pendingChars_ = 0;
}

} // namespace brimal::ui
