#pragma once

#include <QObject>
#include <QString>
#include <QTimer>

class QPlainTextEdit;

namespace brimal::ui {

// Appends log entries to a memo. Entries are collected and the memo catches
// up in one insertion per turn of the event loop, so a flood costs one layout
// per batch instead of one per entry. Nothing is dropped or reordered, and the
// memo is never trimmed.
class LogView : public QObject {
    Q_OBJECT
public:
    explicit LogView(QPlainTextEdit* memo);

    // Adds one entry ("line\r\nline\r\n...\r\n"); like every appended item it
    // is followed by one more line break, so an empty line closes it.
    void append(const QString& entry);
    // Puts every collected entry into the memo now.
    void flush();

private:
    QPlainTextEdit* memo_;
    QString pending_;
    QTimer flushTimer_;
};

} // namespace brimal::ui
