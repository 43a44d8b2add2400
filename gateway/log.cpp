/*
 * Writes lines to standard error, flushed one by one, with a "<N>" prefix once
 * useJournalPriorities(true) has been called. The program's own lines and, while that is on, Qt's
 * messages meet in writeLine. The flag starts false, so a caller sets it before the first line
 * that needs a priority.
 */
#include "gateway/log.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdio>
#include <sys/stat.h>

namespace brimal::gateway {

namespace {
bool priorities = false;

void writeLine(Priority priority, const QByteArray& text) {
    if (priorities)
        std::fprintf(stderr, "<%d>", static_cast<int>(priority));
    std::fprintf(stderr, "%s\n", text.constData());
    std::fflush(stderr);
}

void onQtMessage(QtMsgType type, const QMessageLogContext&, const QString& message) {
    Priority priority = Priority::Detail;
    switch (type) {
    case QtFatalMsg:
    case QtCriticalMsg:
        priority = Priority::Error;
        break;
    case QtWarningMsg:
        priority = Priority::Warning;
        break;
    case QtInfoMsg:
        priority = Priority::Info;
        break;
    case QtDebugMsg:
        break;
    }
    writeLine(priority, message.toUtf8());
}
} // namespace

bool stderrIsJournal() {
    const QByteArray stream = qgetenv("JOURNAL_STREAM");
    const qsizetype colon = stream.indexOf(':');
    // Catches an unset variable (-1) as well as one with nothing before the colon (0).
    if (colon <= 0)
        return false;
    bool deviceOk = false;
    bool inodeOk = false;
    const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
    const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
    struct stat status {};
    // The variable is inherited and can outlive a redirection of descriptor 2, so device and inode
    // must both match.
    return deviceOk && inodeOk && ::fstat(2, &status) == 0 && status.st_dev == device &&
           status.st_ino == inode;
}

void useJournalPriorities(bool on) {
    priorities = on;
    qInstallMessageHandler(on ? onQtMessage : nullptr);
}

void logLine(Priority priority, const QString& line) {
    writeLine(priority, "brimal-gateway: " + line.toUtf8());
}

} // namespace brimal::gateway
