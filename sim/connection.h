#pragma once

// One client of the simulator: the commands it sends, the module's answers
// shaped by the fault plan, and the way out (held replies, one-byte drip, a
// close or reset that waits for what is still to be written).

#include "protocol/module.h"
#include "sim/fault_plan.h"
#include "sim/module_model.h"
#include "sim/transport.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QList>
#include <QObject>

#include <functional>

namespace brimal::sim {

// Who watches the traffic: the sink of its trace lines and the taps tests
// read. The simulator owns it; its connections read it.
struct TrafficWatch {
    std::function<void(const QString&)> sink;
    std::function<void(int connection, const QByteArray&)> output;
    std::function<void(int connection, qint64 unsent)> reset;
    bool quiet = false;

    [[nodiscard]] bool tracing() const { return sink && !quiet; }
    void trace(const QString& peer, const QString& what) const;
};

// What the simulator holds for one client, for tests and `status`.
struct ClientCounters {
    int connection = 0; // counted from 0 in the order accepted
    qint64 unsent = 0;  // written, not yet taken by the kernel
    qint64 peakUnsent = 0;
    int pendingReplies = 0; // delayed replies not yet due
    int peakPendingReplies = 0;
    bool readingPaused = false; // its commands wait in the kernel
    int readPauses = 0;
    int readResumes = 0;
    qint64 commands = 0;
};

// A hostile client is held in check: its commands are read only while what it
// has not taken of its replies stays under kOutputBound and fewer than
// kMaxPendingReplies delayed replies wait for it; it gets at most one read per
// turn of the event loop; its trace gets at most kTraceLinesPerSecond lines a
// second and counts the ones left out.
class Connection : public QObject {
public:
    static constexpr qint64 kOutputBound = 4 * 1024;
    static constexpr int kMaxPendingReplies = 256;
    static constexpr int kTraceLinesPerSecond = 100;

    // The module behind the connection.
    struct Module {
        std::function<bool()> takesCommands; // false while it reboots
        std::function<ModuleModel::Outcome(const protocol::Frame&)> answer;
        std::function<void()> reboot;
        std::function<void()> gone; // the connection has closed
    };

    Connection(int fd, int number, const FaultPlan& faults, const TrafficWatch& watch,
               Module module, QObject* parent);

    [[nodiscard]] const QString& peer() const { return stream_.peer(); }
    [[nodiscard]] bool isOpen() const { return stream_.isOpen(); }
    [[nodiscard]] int number() const { return number_; }
    [[nodiscard]] ClientCounters counters() const;

    // What a new client gets before any command: garbage, then a flood.
    void greet();
    // An input-change report; a reply held for coalescing goes out with it.
    void report(const QByteArray& bytes);
    // A reboot: gone at once, with whatever was still to be written.
    void drop();
    // Gone without a word, as when the simulator itself goes.
    void discard();
    // Closed or reset by the module now, after what is still to be written
    // (a recording played with --replay).
    void endNow(ConnectionEnd how) { end(how); }

    // A recording's reports (--replay) wait while this much or more of the
    // client's output waits for it: half the bound, so that its commands
    // are still read and their replies never queue behind more than that.
    static constexpr qint64 kReportBound = kOutputBound / 2;
    [[nodiscard]] bool hasRoomForReports() const;
    // Called once output that waited has gone out (to play on).
    void setReportRoomHandler(std::function<void()> handler) { reportRoom_ = std::move(handler); }
    // While held, reports only queue, to go out together when it ends.
    void holdOutput(bool on) { stream_.hold(on); }

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    static constexpr qint64 kTraceWindowMs = 1000;

    struct Pending {
        qint64 due;
        QByteArray bytes;
        ConnectionEnd end;
        bool reboots;
    };

    [[nodiscard]] bool mayTrace();
    void trace(const QString& what) { watch_.trace(peer(), what); }
    void onFrame(const protocol::Frame& frame);
    void answer(const QByteArray& bytes, ConnectionEnd end, bool reboots);
    void act(const QByteArray& bytes, ConnectionEnd end, bool reboots);
    void reply(const QByteArray& bytes);
    void output(const QByteArray& bytes);
    void write(const QByteArray& bytes);
    void end(ConnectionEnd how);
    void pumpFlood();
    void onReceived(const QByteArray& bytes);
    void takeCommands();
    void updateReading();
    void onWritten();
    void offerReportRoom();
    void onPeerFinished();
    void finishIfDone();
    void replyDue();
    void dripOne();
    void quiesce();
    void reportUnsent();
    void reportLeftOut();
    void onClosed();

    const FaultPlan& faults_;
    const TrafficWatch& watch_;
    Module module_;
    int number_;
    Stream stream_;
    QElapsedTimer clock_;
    protocol::CommandParser parser_;
    qint64 commands_ = 0;
    qint64 floodLeft_ = 0;
    quint64 floodSeq_ = 0;
    QByteArray inbox_;
    QList<Pending> pending_;
    QBasicTimer pendingTimer_;
    QByteArray held_;
    QBasicTimer holdTimer_;
    QByteArray drip_;
    QBasicTimer dripTimer_;
    ConnectionEnd pendingEnd_ = ConnectionEnd::None;
    bool ending_ = false;
    bool peerFinished_ = false;
    bool paused_ = false;
    ClientCounters counters_;
    qint64 traceWindow_ = -kTraceWindowMs;
    int traceLines_ = 0;
    qint64 leftOut_ = 0;
    QBasicTimer leftOutTimer_;
    std::function<void()> reportRoom_;
};

} // namespace brimal::sim
