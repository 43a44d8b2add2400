#include "sim/connection.h"

#include "protocol/text/hex.h"

#include <QDateTime>
#include <QPointer>
#include <QTimerEvent>

namespace brimal::sim {

using protocol::Bytes;
using protocol::Frame;

namespace {
constexpr int kCoalesceHoldMs = 1000;
constexpr int kDripIntervalMs = 1;
// The flood keeps less than twice this queued, well under the output bound,
// so that a flooded client's commands are still read and answered.
constexpr qint64 kFloodChunk = 1024;
constexpr qint64 kMaxReplyBytes = protocol::longestPacket();
constexpr qint64 kReportBytes =
    protocol::factsOf(protocol::code(protocol::ReplyCode::InputChange))->reportLength;

QByteArray toBytes(const Frame& f) {
    return QByteArray(reinterpret_cast<const char*>(f.data()), static_cast<qsizetype>(f.size()));
}

Bytes asBytes(const QByteArray& a) {
    return {reinterpret_cast<const std::uint8_t*>(a.constData()),
            static_cast<std::size_t>(a.size())};
}

QString hex(Bytes b) {
    return QString::fromStdString(protocol::hexText(b));
}
} // namespace

void TrafficWatch::trace(const QString& peer, const QString& what) const {
    if (!tracing())
        return;
    sink(QDateTime::currentDateTime().toString(QStringLiteral("hh:mm:ss.zzz")) + u' ' + peer +
         u' ' + what);
}

Connection::Connection(int fd, int number, const FaultPlan& faults, const TrafficWatch& watch,
                       Module module, QObject* parent)
    : QObject(parent), faults_(faults), watch_(watch), module_(std::move(module)), number_(number),
      stream_(fd,
              {[this](const QByteArray& b) { onReceived(b); }, [this] { onPeerFinished(); },
               [this] { onWritten(); }, [this] { onClosed(); }},
              this) {
    clock_.start();
}

// Every timer but the drip's fires once per start.
void Connection::timerEvent(QTimerEvent* event) {
    const int id = event->timerId();
    if (id == dripTimer_.timerId()) {
        dripOne();
    } else if (id == holdTimer_.timerId()) {
        holdTimer_.stop();
        output(std::exchange(held_, {}));
        takeCommands();
    } else if (id == pendingTimer_.timerId()) {
        pendingTimer_.stop();
        replyDue();
    } else if (id == leftOutTimer_.timerId()) {
        reportLeftOut();
    } else {
        QObject::timerEvent(event);
    }
}

ClientCounters Connection::counters() const {
    ClientCounters k = counters_;
    k.connection = number_;
    k.unsent = stream_.unsent();
    k.pendingReplies = static_cast<int>(pending_.size());
    k.readingPaused = paused_;
    k.commands = commands_;
    return k;
}

void Connection::greet() {
    if (faults_.garbage() > 0) {
        const QByteArray junk = FaultPlan::garbageBytes(faults_.garbage());
        trace(QStringLiteral("out %1 random bytes").arg(junk.size()));
        write(junk);
    }
    if (faults_.flood() > 0 && isOpen()) {
        trace(QStringLiteral("out %1 input-change reports (flood)").arg(faults_.flood()));
        floodLeft_ = faults_.flood();
        pumpFlood();
    }
}

// A traffic line of its own; these are limited to kTraceLinesPerSecond.
// Ask first, so that lines left out cost nothing to format.
bool Connection::mayTrace() {
    if (!watch_.tracing())
        return false;
    const qint64 now = clock_.elapsed();
    if (now - traceWindow_ >= kTraceWindowMs) {
        reportLeftOut();
        traceWindow_ = now;
        traceLines_ = 0;
    }
    if (traceLines_ < kTraceLinesPerSecond) {
        ++traceLines_;
        return true;
    }
    if (leftOut_++ == 0)
        leftOutTimer_.start(static_cast<int>(traceWindow_ + kTraceWindowMs - now), this);
    return false;
}

void Connection::onFrame(const Frame& frame) {
    if (!module_.takesCommands())
        return;
    if (mayTrace())
        trace(QStringLiteral("in ") + hex(frame));
    ++commands_;
    const ModuleModel::Outcome outcome = module_.answer(frame);
    const QByteArray bytes = outcome.reply && !faults_.silences(frame.front())
                                 ? toBytes(protocol::encode(*outcome.reply))
                                 : QByteArray();
    answer(bytes, faults_.endAfter(commands_), outcome.reboots);
}

// What the module decided, now or after the reply delay.
void Connection::answer(const QByteArray& bytes, ConnectionEnd end, bool reboots) {
    const int delay = faults_.replyDelayMs();
    if (delay <= 0) {
        act(bytes, end, reboots);
        return;
    }
    pending_.append({clock_.elapsed() + delay, bytes, end, reboots});
    counters_.peakPendingReplies =
        std::max(counters_.peakPendingReplies, static_cast<int>(pending_.size()));
    if (!pendingTimer_.isActive())
        pendingTimer_.start(delay, this);
}

void Connection::act(const QByteArray& bytes, ConnectionEnd end, bool reboots) {
    reply(bytes);
    if (end != ConnectionEnd::None)
        this->end(end);
    if (reboots)
        module_.reboot();
}

void Connection::reply(const QByteArray& bytes) {
    if (!faults_.coalesce()) {
        output(bytes);
        return;
    }
    held_ += bytes;
    if (!holdTimer_.isActive())
        holdTimer_.start(kCoalesceHoldMs, this);
}

void Connection::report(const QByteArray& bytes) {
    holdTimer_.stop();
    output(std::exchange(held_, {}) + bytes);
}

void Connection::output(const QByteArray& bytes) {
    if (bytes.isEmpty() || !stream_.isOpen())
        return;
    if (mayTrace())
        trace(QStringLiteral("out ") + hex(asBytes(bytes)));
    if (faults_.split()) {
        drip_ += bytes;
        if (!dripTimer_.isActive())
            dripTimer_.start(kDripIntervalMs, this);
    } else {
        write(bytes);
    }
}

// Every byte to the client goes out here.
void Connection::write(const QByteArray& bytes) {
    if (!stream_.isOpen())
        return;
    if (watch_.output)
        watch_.output(number_, bytes);
    stream_.write(bytes);
    counters_.peakUnsent = std::max(counters_.peakUnsent, stream_.unsent());
}

void Connection::end(ConnectionEnd how) {
    ending_ = true; // the module takes no more commands from this client
    inbox_.clear();
    output(std::exchange(held_, {}));
    if (!drip_.isEmpty()) {
        pendingEnd_ = how; // once the last byte has dripped out
        return;
    }
    if (how == ConnectionEnd::Close) {
        trace(QStringLiteral("closing"));
        stream_.closeWhenWritten();
    } else if (how == ConnectionEnd::Reset) {
        trace(QStringLiteral("resetting"));
        stream_.flush();
        reportUnsent();
        stream_.abort(true);
    }
}

void Connection::drop() {
    if (!stream_.isOpen())
        return;
    quiesce();
    trace(QStringLiteral("dropped (reboot)"));
    stream_.flush(); // replies of the same batch as the reboot command
    reportUnsent();
    stream_.abort(true);
}

void Connection::discard() {
    quiesce();
    stream_.abort(false);
}

// Keeps the socket's queue topped up with input-change reports.
void Connection::pumpFlood() {
    while (floodLeft_ > 0 && stream_.isOpen() && stream_.unsent() < kFloodChunk) {
        QByteArray chunk;
        const qint64 n = std::min<qint64>(floodLeft_, kFloodChunk / kReportBytes);
        chunk.reserve(n * kReportBytes);
        for (qint64 i = 0; i < n; ++i, ++floodSeq_)
            chunk += toBytes(protocol::encode(FaultPlan::floodReport(floodSeq_)));
        floodLeft_ -= n;
        write(chunk);
    }
}

void Connection::onReceived(const QByteArray& bytes) {
    inbox_ += bytes;
    takeCommands();
}

// Feeds the parser as much of the inbox as the bounds allow: each byte may
// complete a command, and each command may add one pending reply or
// kMaxReplyBytes of output.
void Connection::takeCommands() {
    const QPointer<Connection> alive(this);
    while (alive && !inbox_.isEmpty() && !ending_ && stream_.isOpen()) {
        qint64 room = (kOutputBound - stream_.unsent() - drip_.size() - held_.size() -
                       pending_.size() * kMaxReplyBytes) /
                      kMaxReplyBytes;
        if (faults_.replyDelayMs() > 0)
            room = std::min<qint64>(room, kMaxPendingReplies - pending_.size());
        if (room <= 0)
            break;
        const QByteArray slice =
            room >= inbox_.size() ? std::exchange(inbox_, {}) : inbox_.left(room);
        if (!inbox_.isEmpty())
            inbox_.remove(0, slice.size());
        stream_.hold(true);
        parser_.feed(asBytes(slice), [this, alive](const Frame& f) {
            if (alive && stream_.isOpen() && !ending_)
                onFrame(f);
        });
        if (alive)
            stream_.hold(false);
    }
    if (!alive)
        return;
    updateReading();
    finishIfDone();
}

void Connection::updateReading() {
    const bool full = !inbox_.isEmpty() && !ending_;
    if (full != paused_) {
        paused_ = full;
        ++(full ? counters_.readPauses : counters_.readResumes);
    }
    stream_.setReading(inbox_.isEmpty() && !ending_ && !peerFinished_);
}

// Replies held for coalescing go out with the next report: no reason to wait.
bool Connection::hasRoomForReports() const {
    return stream_.isOpen() && stream_.unsent() + drip_.size() < kReportBound;
}

// What waited has gone out: a recording held up by it plays on.
void Connection::offerReportRoom() {
    if (isOpen() && reportRoom_ && hasRoomForReports())
        reportRoom_();
}

void Connection::onWritten() {
    const QPointer<Connection> alive(this);
    takeCommands();
    if (alive && isOpen())
        pumpFlood();
    if (alive)
        offerReportRoom();
}

void Connection::onPeerFinished() {
    peerFinished_ = true;
    floodLeft_ = 0;
    finishIfDone();
}

// A client that has half-closed gets every reply, then the end of stream.
void Connection::finishIfDone() {
    if (peerFinished_ && !ending_ && inbox_.isEmpty() && pending_.isEmpty() && held_.isEmpty() &&
        drip_.isEmpty() && stream_.isOpen())
        stream_.closeWhenWritten();
}

void Connection::replyDue() {
    const QPointer<Connection> alive(this);
    const qint64 now = clock_.elapsed();
    while (alive && !pending_.isEmpty() && pending_.front().due <= now && stream_.isOpen()) {
        const Pending p = pending_.takeFirst();
        act(p.bytes, p.end, p.reboots);
    }
    if (!alive)
        return;
    if (!pending_.isEmpty())
        pendingTimer_.start(static_cast<int>(std::max<qint64>(0, pending_.front().due - now)),
                            this);
    takeCommands();
}

void Connection::dripOne() {
    if (drip_.isEmpty() || !stream_.isOpen()) {
        dripTimer_.stop();
        drip_.clear();
        if (pendingEnd_ != ConnectionEnd::None) {
            end(std::exchange(pendingEnd_, ConnectionEnd::None));
            return;
        }
        const QPointer<Connection> alive(this);
        takeCommands();
        if (alive)
            offerReportRoom();
        return;
    }
    write(drip_.left(1));
    drip_.remove(0, 1);
}

void Connection::quiesce() {
    reportRoom_ = {};
    floodLeft_ = 0;
    inbox_.clear();
    pending_.clear();
    held_.clear();
    drip_.clear();
    holdTimer_.stop();
    dripTimer_.stop();
    pendingTimer_.stop();
    ending_ = true;
}

void Connection::reportUnsent() {
    if (watch_.reset)
        watch_.reset(number_, stream_.unsent() + stream_.kernelUnsent());
}

void Connection::reportLeftOut() {
    leftOutTimer_.stop();
    if (leftOut_ > 0 && watch_.tracing())
        trace(QStringLiteral("(%1 lines left out)").arg(leftOut_));
    leftOut_ = 0;
}

void Connection::onClosed() {
    quiesce();
    reportLeftOut();
    trace(QStringLiteral("disconnected"));
    if (module_.gone)
        module_.gone();
    deleteLater();
    releaseFreedMemorySoon();
}

} // namespace brimal::sim
