#include "ui/log_view.h"

#include <QBuffer>
#include <QMimeData>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextDocumentWriter>

#include <algorithm>
#include <limits>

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
// What one turn of the event loop puts into the memo at most: about ten full
// reads' dumps. Each turn lays out the newest paragraph, a full read's dump
// taking most of the turn's time, so a flood costs less in larger turns.
constexpr qsizetype kCharsPerTurn = 320'000;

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

} // namespace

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
    connect(memo_->document(), &QTextDocument::contentsChange, this, [this] {
        if (!editing_)
            recount_ = true;
    });
}

void LogView::append(const QString& entry) {
    // Each item starts on a line of its own; its own CR LF pairs become line breaks.
    QString text = entry;
    text.remove(u'\r');
    // A long entry keeps a paragraph per line, as before: a full read's dump
    // shares a paragraph with other lines only at twice the cost of laying it out.
    if (text.size() < kBlockChars)
        text.replace(u'\n', QChar::LineSeparator);
    pendingChars_ += 1 + text.size();
    pending_.push_back(std::move(text));
    // A batch over the budget by itself would push every shown entry out
    // too: its oldest entries never reach the memo.
    while (pending_.size() > 1 &&
           (std::ssize(pending_) > budget_.maxEntries || pendingChars_ > budget_.maxChars)) {
        pendingChars_ -= 1 + pending_.front().size();
        pending_.pop_front();
        ++removed_;
    }
    if (!flushTimer_.isActive())
        flushTimer_.start();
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
    if (pendingChars_ <= kCharsPerTurn) {
        flush();
        return;
    }
    std::deque<QString> later;
    qsizetype laterChars = pendingChars_;
    qsizetype now = 0;
    auto split = pending_.begin();
    for (; split != pending_.end() && (now == 0 || now + 1 + split->size() <= kCharsPerTurn);
         ++split)
        now += 1 + split->size();
    later.assign(std::make_move_iterator(split), std::make_move_iterator(pending_.end()));
    pending_.erase(split, pending_.end());
    laterChars -= now;
    pendingChars_ = now;
    flush();
    pending_ = std::move(later);
    pendingChars_ = laterChars;
    flushTimer_.start();
}

void LogView::flush() {
    flushTimer_.stop();
    if (pending_.empty())
        return;
    if (recount_)
        recount();
    editing_ = true;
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
    const qsizetype overEntries = shown_ + std::ssize(pending_) - budget_.maxEntries;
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
        const QString line = QStringLiteral("(%1 earlier entries removed)").arg(removed_);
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
    editing_ = false;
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
    for (const QString& text : pending_) {
        const bool join = blockEntries > 0 && blockEntries < kEntriesPerBlock &&
                          blockChars + 1 + text.size() <= kBlockChars;
        if (!join) {
            blockEntries = 0;
            blockChars = 0;
        }
        end.insertText(QString(join ? QChar::LineSeparator : QChar::ParagraphSeparator),
                       formats[mark]);
        end.insertText(text, formats[mark]);
        blockEntries += 1;
        blockChars += 1 + text.size();
        mark ^= 1;
    }
    end.endEditBlock();
    shown_ += std::ssize(pending_);
    pending_.clear();
    pendingChars_ = 0;
}

} // namespace brimal::ui
