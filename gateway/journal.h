#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace brimal::gateway {

// The events waiting for the broker, on disk: an append-only log in segment
// files (NNNNNNNN.log) in one folder, written in batches that are each
// flushed to the disk (fdatasync) before the next begins.
//
// Each record is its length, a CRC-32 of its body, and the body: an event
// (module, number, payload), a mark that a module's events up to a number
// have gone (published, or pushed out by the bound), or, at the start of
// each segment, every module's last number, so that the numbering goes on
// after a restart once older segments are gone. A segment is deleted once
// every event in it has gone. A record cut short or damaged (a power cut in
// the middle of a batch) ends what is read: the older records stay whole.
//
// When the disk refuses a batch (full, read-only, an I/O error) or the
// folder is removed or replaced under it, the journal stops writing: the
// failed batch is cut off again, so that what is on the disk stays whole,
// and nothing more is held for the disk until rewrite() has put every event
// that still waits into a fresh segment. Events are numbered on meanwhile.
//
// Not thread-safe; plain POSIX file calls on the caller's thread.
class Journal {
public:
    struct Event {
        QString module;
        quint64 seq = 0;
        QByteArray payload;
        quint32 segment = 0;
    };

    Journal() = default;
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Opens the folder `dir` (made if missing, mode 0700), reads what an
    // earlier run left and starts a segment of its own. False with one line
    // when the folder cannot be used: the journal is then failing (below),
    // and rewrite() tries the folder again. A segment that cannot be read is
    // left as it is, with a line in warnings().
    bool open(const QString& dir, qint64 maxBytes, QString* error);
    [[nodiscard]] const QStringList& warnings() const { return warnings_; }
    // Events of each module that open() let go unread to keep the bound (a
    // journal left larger than it).
    [[nodiscard]] const QHash<QString, quint64>& droppedAtOpen() const { return droppedAtOpen_; }
    // The events an earlier run left unpublished, each module's in order;
    // taken once.
    [[nodiscard]] std::vector<Event> takeReplayed() { return std::move(replayed_); }
    // The last number given to each module's events, as far as the journal knows.
    [[nodiscard]] const QHash<QString, quint64>& lastSeqs() const { return lastSeq_; }
    // Appends an event to the batch under way; the number of its segment.
    quint32 append(const QString& module, quint64 seq, const QByteArray& payload);
    // The events of `module` up to `seq` have gone, one of them from `segment`.
    void gone(const QString& module, quint64 seq, quint32 segment);
    // Writes the batch and flushes it to the disk; false (with a line in
    // error()) when the disk refuses it or the journal is failing.
    bool sync();
    // The disk refused a batch, or the folder went: nothing is written until
    // rewrite() succeeds.
    [[nodiscard]] bool failing() const { return failed_; }
    // Starts again in a fresh segment: every module's last number, then
    // whatever `appendWaiting` appends (every event that still waits, each
    // module's in order, whose segment it must take from append()), flushed
    // to the disk; only then do the older segments go (or first, when
    // nothing waits and there is no room beside them). False, with the
    // reason in error(), while the disk still refuses it.
    bool rewrite(const std::function<void()>& appendWaiting);
    [[nodiscard]] bool batchWaiting() const { return !batch_.isEmpty() || !goneSince_.isEmpty(); }
    [[nodiscard]] qsizetype batchBytes() const { return batch_.size(); }
    // Bytes of every segment, with the batch under way.
    [[nodiscard]] qint64 bytes() const { return bytes_ + staleBytes_ + batch_.size(); }
    [[nodiscard]] qint64 maxBytes() const { return maxBytes_; }
    // Past its bound with more than the current segment: the oldest segment
    // must go, its events with it (dropOldest).
    // (Never while failing: nothing is written then.)
    [[nodiscard]] bool overBound() const {
        return !failed_ && bytes() > maxBytes_ && segments_.size() > 1;
    }
    [[nodiscard]] quint32 oldestSegment() const { return segments_.begin()->first; }
    // Deletes the oldest segment, events and all; the caller has let them go.
    void dropOldest();
    // When the oldest event still kept was appended, in ms since the epoch; 0: none.
    [[nodiscard]] qint64 oldestMs() const;
    [[nodiscard]] QString error() const { return error_; }

private:
    struct Segment {
        qint64 bytes = 0;
        qint64 events = 0; // not yet gone
        qint64 firstMs = 0;
    };
    // Each module's numbers in runs, first and last.
    using Ranges = std::map<QString, std::vector<std::pair<quint64, quint64>>>;
    // Events go to `pending`, or with `pastBound` only their numbers there.
    bool readSegment(quint32 number, bool last, std::map<QString, std::deque<Event>>& pending,
                     QHash<QString, quint64>& gone, Ranges* pastBound = nullptr);
    bool startSegment();
    // Opens segment `current_`, which must not exist yet, and begins it
    // with every module's last number.
    bool openSegment();
    // The batch was refused: the segment is cut back to what was written.
    void fail(const QString& why);
    // False (failing) when the segment being written or the folder is no
    // longer the one opened.
    bool stillInPlace();
    void noteFolder();
    // A fresh segment with every module's last number and what
    // `appendWaiting` appends; on success the stale segments go.
    bool writeFresh(const std::function<void()>& appendWaiting);
    void deleteDone();
    [[nodiscard]] QString segmentPath(quint32 number) const;
    void addRecord(char type, const QString& module, quint64 seq, const QByteArray& rest = {});

    QString dir_;
    qint64 maxBytes_ = 0;
    qint64 segmentBytes_ = 0;
    int fd_ = -1;
    quint32 current_ = 0;
    std::map<quint32, Segment> segments_; // by number, oldest first
    qint64 bytes_ = 0;
    QByteArray batch_;
    QHash<QString, quint64> goneSince_; // marks for the next batch
    QHash<QString, quint64> lastSeq_;
    std::vector<Event> replayed_;
    QHash<QString, quint64> droppedAtOpen_;
    // Segments left on the disk while failing, deleted once rewrite() succeeds.
    std::map<quint32, qint64> stale_;
    qint64 staleBytes_ = 0;
    quint64 folderDevice_ = 0;
    quint64 folderInode_ = 0;
    QString error_;
    QStringList warnings_;
    bool failed_ = false;
    bool folderLost_ = false;
    quint64 appended_ = 0; // events appended, ever // failing because the folder went
};

} // namespace brimal::gateway
