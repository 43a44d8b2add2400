/*
 * Keeps numbered events on disk until they are marked gone, as checksummed records in a row of
 * numbered segment files. append() and gone() gather records and marks in memory; sync() writes
 * them in one batch, then deletes leading segments that no longer hold a waiting event. open()
 * reads the segments back, drops what the marks cover and leaves the rest in replayed_. A failed
 * write sets failed_, after which nothing reaches the disk until rewrite() has put the waiting
 * events into fresh segments. append() hands out the segment number that gone() needs back.
 */
#include "gateway/journal.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace brimal::gateway {

namespace {

// The first byte of a record's body. E carries one event, G says that the module's events up to
// and including its number are gone, L carries a module's last number alone.
constexpr char kEvent = 'E';
constexpr char kGone = 'G';
constexpr char kLast = 'L';
// A record's head: its body's length and the body's CRC-32.
constexpr qsizetype kHead = 8;
// No record is longer: a length past it is damage.
constexpr quint32 kMaxRecord = 16 * 1024 * 1024;

// Table-driven, a byte at a time; the table is built on the first call and kept. addRecord() and
// readSegment() must both use this same sum, or old segments would read as damaged.
quint32 crc32(const char* data, qsizetype size) {
    static const std::array<quint32, 256> table = [] {
        std::array<quint32, 256> t{};
        for (quint32 i = 0; i < 256; ++i) {
            quint32 c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    quint32 c = 0xFFFFFFFFu;
    for (qsizetype i = 0; i < size; ++i)
        c = table[(c ^ static_cast<quint8>(data[i])) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

// Lowest byte first whatever the machine's own order, so that get() reads back the same number:
// 300 is written as 2C 01 00 00.
void put32(QByteArray& out, quint32 v) {
    for (int i = 0; i < 4; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(QByteArray& out, quint64 v) {
    for (int i = 0; i < 8; ++i)
        out.append(static_cast<char>((v >> (8 * i)) & 0xFF));
}
quint64 get(const char* p, int bytes) {
    quint64 v = 0;
    // The cast to quint8 comes first because a plain char may be signed: a byte of 0x80 or more
    // would otherwise fill the upper bits with ones.
    for (int i = 0; i < bytes; ++i)
        v |= static_cast<quint64>(static_cast<quint8>(p[i])) << (8 * i);
    return v;
}

// Reads errno, so it must run before another system call can change it; callers take the text
// first and call fail(), which truncates the file, afterwards.
QString systemError() {
    return QString::fromLocal8Bit(std::strerror(errno));
}

// A write may take part of the data, so it goes on from where the last one stopped. On false some
// bytes may already be in the file; fail() cuts them off again.
bool writeAll(int fd, const char* data, qsizetype size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = ENOSPC; // (what a short write at the end of the space means)
        if (n <= 0)
            return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

// Marks and records still in memory get a last chance to reach the disk; a failure here has nobody
// to report to.
Journal::~Journal() {
    if (fd_ >= 0) {
        sync();
        ::close(fd_);
    }
}

// Padded to eight digits, so that sorting by name is sorting by number: 9 gives 00000009.log,
// which comes before 00000010.log.
QString Journal::segmentPath(quint32 number) const {
    return dir_ + QStringLiteral("/%1.log").arg(number, 8, 10, QChar(u'0'));
}

// Reads all segments before it decides what still waits, since the mark for an event can stand in
// a later segment than the event. False means that no fresh segment could be made; failed_ is then
// set.
bool Journal::open(const QString& dir, qint64 maxBytes, QString* error) {
    dir_ = dir;
    maxBytes_ = maxBytes;
    // Segments small enough that the bound drops little at a time.
    segmentBytes_ = std::clamp<qint64>(maxBytes / 16, 64 * 1024, 4 * 1024 * 1024);
    if (!QDir().mkpath(dir)) {
        failed_ = true;
        error_ = QStringLiteral("cannot make the folder %1").arg(dir);
        *error = error_;
        return false;
    }
    ::chmod(QFile::encodeName(dir).constData(), 0700);
    noteFolder();
    QList<quint32> numbers;
    for (const QString& name :
         QDir(dir).entryList({QStringLiteral("*.log")}, QDir::Files, QDir::Name)) {
        // Eight digits and ".log" make twelve characters; files named otherwise are left alone, as
        // segmentPath() would not lead back to them.
        bool ok = false;
        const quint32 n = name.chopped(4).toUInt(&ok);
        if (ok && name.size() == 12)
            numbers << n;
    }
    // Segments past the bound (journal_mb lowered since they were written)
    // are read for their numbers only, their events counted as dropped,
    // and deleted: what is read into memory stays within the bound.
    qsizetype firstKept = numbers.size();
    // Counts from the newest segment back. With three segments of 4 MB and a bound of 8 MB, the
    // sum passes the bound at the oldest, firstKept stays 1 and index 0 goes. The newest is kept
    // even if it is over the bound by itself.
    for (qint64 kept = 0; firstKept > 0; --firstKept) {
        kept += QFileInfo(segmentPath(numbers[firstKept - 1])).size();
        if (kept > maxBytes && firstKept < numbers.size())
            break;
    }
    std::map<QString, std::deque<Event>> pending;
    QHash<QString, quint64> goneUpTo;
    Ranges pastBound;
    for (qsizetype i = 0; i < numbers.size(); ++i)
        readSegment(numbers[i], i + 1 == numbers.size(), pending, goneUpTo,
                    i < firstKept ? &pastBound : nullptr);
    for (const auto& [module, ranges] : pastBound) {
        // Numbers already marked gone are not counted as dropped. For a range of 5 to 9 with marks
        // up to 6, the count is 9 - 7 + 1 = 3.
        const quint64 upTo = goneUpTo.value(module);
        quint64 dropped = 0;
        for (const auto& [first, last] : ranges)
            if (last > upTo)
                dropped += last - std::max(first, upTo + 1) + 1;
        if (dropped > 0)
            droppedAtOpen_.insert(module, dropped);
    }
    for (qsizetype i = 0; i < firstKept; ++i)
        ::unlink(QFile::encodeName(segmentPath(numbers[i])).constData());
    // A new run starts a new file and does not append to an old one.
    current_ = numbers.isEmpty() ? 1 : numbers.constLast() + 1;
    for (auto& [module, events] : pending) {
        const quint64 upTo = goneUpTo.value(module);
        // Events stay in number order within a module, the modules following one another by name.
        // Each one kept is counted in its own segment, which holds that segment back from deletion
        // until gone() has been called for it.
        for (Event& e : events) {
            if (e.seq <= upTo)
                continue;
            ++segments_[e.segment].events;
            replayed_.push_back(std::move(e));
        }
    }
    if (!openSegment()) {
        failed_ = true;
        *error = error_;
        return false;
    }
    deleteDone();
    return true;
}

// Reads records up to the first one that is cut short or fails its checksum; without a trustworthy
// length there is no way to find the next. With `pastBound`, events are noted there as ranges of
// numbers and their payloads are not kept.
bool Journal::readSegment(quint32 number, bool last, std::map<QString, std::deque<Event>>& pending,
                          QHash<QString, quint64>& goneUpTo, Ranges* pastBound) {
    QFile file(segmentPath(number));
    if (!file.open(QIODevice::ReadOnly)) {
        // Left as it is: its events may be read by a later start.
        warnings_ << QStringLiteral("cannot read %1: %2; its events are not published, and its "
                                    "modules' events may be numbered again")
                         .arg(file.fileName(), file.errorString());
        return false;
    }
    const QByteArray all = file.readAll();
    file.close();
    Segment unkept;
    // A segment past the bound gets no entry in segments_: open() deletes it, and its bytes must
    // not count.
    Segment& segment = pastBound ? unkept : segments_[number];
    qsizetype at = 0;
    while (at + kHead <= all.size()) {
        const auto length = static_cast<quint32>(get(all.constData() + at, 4));
        const auto crc = static_cast<quint32>(get(all.constData() + at + 4, 4));
        // Eleven bytes are the least a body can have: one for the type, two for the name's length,
        // none for an empty name and eight for the number.
        if (length < 11 || length > kMaxRecord || at + kHead + length > all.size())
            break;
        const char* body = all.constData() + at + kHead;
        if (crc32(body, length) != crc)
            break;
        const auto nameBytes = static_cast<qsizetype>(get(body + 1, 2));
        // The name's length comes from the body itself, so it is checked before the name and
        // number behind it are read.
        if (3 + nameBytes + 8 > length)
            break;
        const QString module = QString::fromUtf8(body + 3, nameBytes);
        const quint64 seq = get(body + 3 + nameBytes, 8);
        const char* rest = body + 3 + nameBytes + 8;
        const qsizetype restBytes = length - (3 + nameBytes + 8);
        switch (body[0]) {
        case kEvent:
            // (One seen again: a rewrite that had not yet deleted the
            // segments it copied.)
            if (pastBound && restBytes >= 8) {
                quint64& lastSeq = lastSeq_[module];
                lastSeq = std::max(lastSeq, seq);
                // Runs of numbers are kept as pairs: 5, 6, 7, 9 become (5, 7) and (9, 9). A number
                // not above the last one seen is a repeat and changes nothing.
                auto& ranges = (*pastBound)[module];
                if (!ranges.empty() && ranges.back().second + 1 == seq)
                    ranges.back().second = seq;
                else if (ranges.empty() || ranges.back().second < seq)
                    ranges.emplace_back(seq, seq);
            } else if (restBytes >= 8 &&
                       (pending[module].empty() || pending[module].back().seq < seq)) {
                quint64& lastSeq = lastSeq_[module];
                lastSeq = std::max(lastSeq, seq);
                // Zero stands for "no event yet", so the first event's time stays and later ones
                // do not replace it.
                if (segment.firstMs == 0)
                    segment.firstMs = static_cast<qint64>(get(rest, 8));
                pending[module].push_back(
                    Event{module, seq, QByteArray(rest + 8, restBytes - 8), number});
            }
            break;
        case kGone: {
            quint64& upTo = goneUpTo[module];
            upTo = std::max(upTo, seq);
            break;
        }
        case kLast: {
            quint64& lastSeq = lastSeq_[module];
            lastSeq = std::max(lastSeq, seq);
            break;
        }
        default:
            break;
        }
        at += kHead + length;
    }
    if (pastBound)
        return true;
    // The length of the part that was readable, not the file's size.
    segment.bytes = at;
    bytes_ += at;
    if (at < all.size() && last) {
        // The tail of the last batch before a power cut: cut off, so that
        // what follows in a later run is read.
        if (::truncate(QFile::encodeName(file.fileName()).constData(), at) != 0)
            warnings_ << QStringLiteral("cannot cut %1: %2").arg(file.fileName(), systemError());
    }
    return true;
}

// Syncs before it closes, so that a batch ends up whole in the segment its events were counted in.
// On false failed_ is set, and append() goes on counting without writing.
bool Journal::startSegment() {
    if (fd_ >= 0) {
        if (!sync())
            return false;
        ::close(fd_);
        fd_ = -1;
        ++current_;
    }
    if (!openSegment()) {
        failed_ = true;
        return false;
    }
    return true;
}

// O_EXCL makes sure that a file already there is not written into; current_ moves on to the first
// free number. The records added here wait in the batch for the next sync().
bool Journal::openSegment() {
    int fd = -1;
    // A number taken already (a folder listed only in part) is passed by.
    for (int tries = 0; tries < 1000; ++tries, ++current_) {
        fd = ::open(QFile::encodeName(segmentPath(current_)).constData(),
                    O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            break;
    }
    if (fd < 0) {
        const QString why = systemError();
        error_ = QStringLiteral("cannot write %1: %2").arg(segmentPath(current_), why);
        return false;
    }
    fd_ = fd;
    segments_[current_];
    // Every module's last number, so that the numbering survives the older
    // segments' deletion.
    for (auto it = lastSeq_.cbegin(); it != lastSeq_.cend(); ++it)
        addRecord(kLast, it.key(), it.value());
    // The folder's entry for the new file reaches the disk with it.
    if (const int dirFd = ::open(QFile::encodeName(dir_).constData(), O_RDONLY | O_DIRECTORY);
        dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

// Device and inode tell the folder apart from another one made later under the same path.
void Journal::noteFolder() {
    struct stat st {};
    if (::stat(QFile::encodeName(dir_).constData(), &st) == 0) {
        folderDevice_ = st.st_dev;
        folderInode_ = st.st_ino;
    }
}

// Writing to a deleted file still succeeds, but the data is lost once the file is closed. So
// sync() asks here before each write, and a loss shows up as a failure.
bool Journal::stillInPlace() {
    struct stat st {};
    if (::stat(QFile::encodeName(dir_).constData(), &st) != 0 || st.st_dev != folderDevice_ ||
        st.st_ino != folderInode_) {
        fail(QStringLiteral("the folder %1 was removed or replaced").arg(dir_));
        folderLost_ = true;
        return false;
    }
    if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) {
        fail(QStringLiteral("%1 was deleted").arg(segmentPath(current_)));
        return false;
    }
    return true;
}

// segments_[current_].bytes grows only after a successful sync, so cutting to it removes whatever
// part of the failed batch got through.
void Journal::fail(const QString& why) {
    // What was written whole stays readable, and nothing follows a torn record.
    if (fd_ >= 0)
        (void)::ftruncate(fd_, segments_[current_].bytes);
    error_ = why;
    failed_ = true;
    batch_.clear();
}

// Starts over after a failure. `appendWaiting` is expected to call append() again for the events
// the caller still holds, which gives them new segment numbers.
bool Journal::rewrite(const std::function<void()>& appendWaiting) {
    if (!QDir().mkpath(dir_)) {
        error_ = QStringLiteral("cannot make the folder %1").arg(dir_);
        return false;
    }
    ::chmod(QFile::encodeName(dir_).constData(), 0700);
    noteFolder();
    // What is on the disk stays until the fresh segment is whole; in a
    // folder that replaced ours, the files of those numbers are not ours.
    if (folderLost_) {
        stale_.clear();
        staleBytes_ = 0;
    } else {
        // stale_ outlives a failed attempt, while writeFresh() clears segments_; a segment noted
        // by an earlier attempt is not added to staleBytes_ twice.
        for (const auto& [number, segment] : segments_)
            if (!stale_.contains(number)) {
                stale_[number] = segment.bytes;
                staleBytes_ += segment.bytes;
            }
    }
    const quint64 appendedBefore = appended_;
    if (writeFresh(appendWaiting))
        return true;
    // Nothing waits, yet even the numbers alone found no room: the older
    // segments, which hold nothing more, may be what fills the disk.
    if (appended_ != appendedBefore || stale_.empty())
        return false;
    for (auto it = stale_.begin(); it != stale_.end();)
        if (::unlink(QFile::encodeName(segmentPath(it->first)).constData()) == 0) {
            staleBytes_ -= it->second;
            it = stale_.erase(it);
        } else {
            ++it;
        }
    return writeFresh({});
}

// The batch is thrown away unsynced because appendWaiting supplies the waiting events anew.
// failed_ must be cleared before that call, or append() would count the events without recording
// them.
bool Journal::writeFresh(const std::function<void()>& appendWaiting) {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    segments_.clear();
    bytes_ = 0;
    batch_.clear();
    goneSince_.clear();
    ++current_;
    failed_ = false;
    if (openSegment()) {
        if (appendWaiting)
            appendWaiting();
        // The older segments go only after the fresh ones are synced. A stop in between leaves
        // both, and readSegment() passes over the repeats.
        if (!failed_ && sync()) {
            for (const auto& [number, bytes] : stale_)
                if (!segments_.contains(number))
                    ::unlink(QFile::encodeName(segmentPath(number)).constData());
            stale_.clear();
            staleBytes_ = 0;
            folderLost_ = false;
            return true;
        }
    }
    // The fresh segments go again; the older ones keep what they held.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    for (const auto& [number, segment] : segments_)
        if (!stale_.contains(number))
            ::unlink(QFile::encodeName(segmentPath(number)).constData());
    segments_.clear();
    bytes_ = 0;
    batch_.clear();
    failed_ = true;
    return false;
}

// Adds to the batch and writes nothing. An event of module "ab" with a 3-byte payload has a body
// of 1 + 2 + 2 + 8 + 8 + 3 = 24 bytes, 32 with its head. The name's length has two bytes, so the
// name must fit in 65535 bytes of UTF-8.
void Journal::addRecord(char type, const QString& module, quint64 seq, const QByteArray& rest) {
    const QByteArray name = module.toUtf8();
    QByteArray body;
    body.reserve(3 + name.size() + 8 + rest.size());
    body.append(type);
    body.append(static_cast<char>(name.size() & 0xFF));
    body.append(static_cast<char>((name.size() >> 8) & 0xFF));
    body.append(name);
    put64(body, seq);
    body.append(rest);
    put32(batch_, static_cast<quint32>(body.size()));
    put32(batch_, crc32(body.constData(), body.size()));
    batch_.append(body);
}

// The size is checked before the event is added, so a segment can pass segmentBytes_ by its last
// record. The event is on the disk only after a successful sync(). While failed_ is set it is
// counted but not recorded.
quint32 Journal::append(const QString& module, quint64 seq, const QByteArray& payload) {
    if (!failed_ && segments_[current_].bytes + batch_.size() >= segmentBytes_)
        startSegment();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    ++appended_;
    if (!failed_) {
        QByteArray rest;
        rest.reserve(8 + payload.size());
        put64(rest, static_cast<quint64>(now));
        rest.append(payload);
        addRecord(kEvent, module, seq, rest);
    }
    Segment& segment = segments_[current_];
    ++segment.events;
    if (segment.firstMs == 0)
        segment.firstMs = now;
    quint64& last = lastSeq_[module];
    last = std::max(last, seq);
    return current_;
}

// Marks are gathered until the next sync(), one per module with the highest number: 7 and then 9
// give a single mark of 9, which covers 7 too. A segment no longer known is passed over.
void Journal::gone(const QString& module, quint64 seq, quint32 segment) {
    goneSince_.insert(module, std::max(goneSince_.value(module), seq));
    const auto it = segments_.find(segment);
    if (it != segments_.end() && it->second.events > 0)
        --it->second.events;
}

bool Journal::sync() {
    if (failed_ || fd_ < 0) {
        // The events are held by the caller; rewrite() puts them on the disk.
        batch_.clear();
        goneSince_.clear();
        return false;
    }
    // The marks go in behind the batch's events, so one write and one fdatasync carry both.
    for (auto it = goneSince_.cbegin(); it != goneSince_.cend(); ++it)
        addRecord(kGone, it.key(), it.value());
    goneSince_.clear();
    if (batch_.isEmpty())
        return true;
    if (!stillInPlace())
        return false;
    if (!writeAll(fd_, batch_.constData(), batch_.size()) || ::fdatasync(fd_) != 0) {
        const QString why = systemError();
        fail(QStringLiteral("cannot write %1: %2").arg(segmentPath(current_), why));
        return false;
    }
    segments_[current_].bytes += batch_.size();
    bytes_ += batch_.size();
    batch_.clear();
    deleteDone();
    return true;
}

// Works from the oldest on and stops at the first segment with a waiting event. With one event
// left in 3 and none in 4, both stay: 4 may hold marks that events in 3 need at the next open().
void Journal::deleteDone() {
    // Only once the marks that make them unneeded are on the disk: sync()
    // calls this after its write.
    while (segments_.size() > 1 && segments_.begin()->first != current_ &&
           segments_.begin()->second.events == 0)
        dropOldest();
}

void Journal::dropOldest() {
    const auto oldest = segments_.begin();
    if (oldest->first == current_)
        return;
    ::unlink(QFile::encodeName(segmentPath(oldest->first)).constData());
    bytes_ -= oldest->second.bytes;
    segments_.erase(oldest);
}

// The time of the first event in the oldest segment that still has one waiting. That first event
// may itself be gone already, so the oldest waiting one can be younger. Zero means that nothing
// waits.
qint64 Journal::oldestMs() const {
    for (const auto& [number, segment] : segments_)
        if (segment.events > 0)
            return segment.firstMs;
    return 0;
}

} // namespace brimal::gateway
