#include "ui/log_view.h"

#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>

namespace brimal::ui {

LogView::LogView(QPlainTextEdit* memo) : QObject(memo), memo_(memo) {
    flushTimer_.setSingleShot(true);
    flushTimer_.setInterval(0);
    connect(&flushTimer_, &QTimer::timeout, this, &LogView::flush);
}

void LogView::append(const QString& entry) {
    // Each item starts on a line of its own; its own CR LF pairs become line breaks.
    pending_ += u'\n';
    pending_ += QString(entry).remove(u'\r');
    if (!flushTimer_.isActive())
        flushTimer_.start();
}

void LogView::flush() {
    flushTimer_.stop();
    if (pending_.isEmpty())
        return;
    QScrollBar* bar = memo_->verticalScrollBar();
    const bool following = bar->value() == bar->maximum();
    QTextCursor end(memo_->document());
    end.movePosition(QTextCursor::End);
    end.insertText(pending_);
    pending_.clear();
    if (following)
        bar->setValue(bar->maximum());
}

} // namespace brimal::ui
