#pragma once

#include "sim/connection.h"
#include "sim/console.h"
#include "sim/fault_plan.h"
#include "sim/module_model.h"
#include "sim/module_timers.h"
#include "sim/options.h"
#include "sim/replay.h"
#include "sim/transport.h"

#include <QBasicTimer>
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

namespace brimal::sim {

// A stand-in for the module: a TCP server that answers its commands, reports
// input changes to every client, and can misbehave on request (see Options).
// Single-threaded, driven by the event loop. The module's rules live in
// ModuleModel, the faults in FaultPlan, each client in a Connection (which
// also holds hostile clients in check).
class Simulator : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kOutputBound = Connection::kOutputBound;
    static constexpr int kMaxPendingReplies = Connection::kMaxPendingReplies;
    static constexpr int kTraceLinesPerSecond = Connection::kTraceLinesPerSecond;

    using ClientCounters = sim::ClientCounters;

    // `timers` holds its changes' and bounce times' deadlines (a group's
    // modules share one, which must outlive them); without, it has its own.
    explicit Simulator(Options options, QObject* parent = nullptr, ModuleTimers* timers = nullptr);
    ~Simulator() override;

    // Starts listening; false with the reason when the address cannot be had.
    bool start(QString* error = nullptr);
    [[nodiscard]] const QHostAddress& address() const { return options_.address; }
    [[nodiscard]] quint16 port() const { return options_.port; }
    [[nodiscard]] bool listening() const { return server_.isListening(); }
    [[nodiscard]] int clientCount() const;
    // Clients whose commands wait in the kernel until they take their replies.
    [[nodiscard]] int heldBackCount() const;
    [[nodiscard]] QList<ClientCounters> clientCounters() const;
    // Accepts that failed for want of descriptors; accepting pauses after each.
    [[nodiscard]] qint64 failedAccepts() const { return server_.failedAccepts(); }

    // The module: its inputs as it sees them after bounce suppression.
    [[nodiscard]] const ModuleModel& model() const { return model_; }
    [[nodiscard]] std::uint8_t inputState(int n) const { return model_.setup(n).state; }
    [[nodiscard]] const InputSetup& inputSetup(int n) const { return model_.setup(n); }

    // A change of an input's contact: reported once it has held for the
    // input's bounce time, and only while its processing is on.
    void setInput(int n, bool closed);
    void toggleInput(int n);
    void pulseInput(int n, int ms);

    // One console or script command (toggle, set, pulse, status, help, quit);
    // returns what to print. `quit` is set by "quit".
    QString runCommand(const QString& line, bool* quit = nullptr);
    // A checked toggle, set or pulse on this module; what it says names the
    // input as `name` ("input NAME: STATE").
    QString changeInput(const ConsoleCommand& command, const QString& name);
    [[nodiscard]] bool rebooting() const { return rebooting_; }
    // Checks every line of a script file and schedules them; false with the
    // reason (file and line) on a bad file, and then nothing is scheduled.
    // A FIFO or a pipe runs its lines as they come (ScriptRun::start).
    bool loadScript(const QString& path, QString* error);
    // Reads a recording to play to every client (--replay); false with the
    // reason (file and line) on a bad file.
    bool loadReplay(const QString& path, QString* error);
    // Plays a recording already read (and perhaps shared) to every client.
    void playRecording(std::shared_ptr<const Recording> recording);

    // Where traffic lines go (one per connection change and packet); none by default.
    void setTrafficSink(std::function<void(const QString&)> sink) { watch_.sink = std::move(sink); }
    // Sees every byte written to a client, as it is handed to the socket, with
    // the number of the connection (counted from 0 in the order accepted).
    void setOutputTap(std::function<void(int connection, const QByteArray&)> tap) {
        watch_.output = std::move(tap);
    }
    // Called just before a connection is reset (--reset-after) or dropped by a
    // reboot, with how many of the bytes the output tap saw for it will never
    // reach the peer: what the simulator still holds plus what the kernel has
    // not sent yet (SIOCOUTQNSD; on loopback whatever was sent has arrived).
    void setResetTap(std::function<void(int connection, qint64 unsent)> tap) {
        watch_.reset = std::move(tap);
    }
    // Called when listening again after a reboot failed; the simulator is
    // deaf. A plain handler rather than a signal: a group of thousands of
    // modules would pay for a connection each.
    void setListenFailedHandler(std::function<void(const QString& error)> handler) {
        onListenFailed_ = std::move(handler);
    }

signals:
    void quitRequested();

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void onAccepted(int fd);
    void onClientGone();
    void listenAgain();
    void settleInputs();
    void reboot();
    void chatter();
    void trace(const QString& peer, const QString& what) { watch_.trace(peer, what); }
    [[nodiscard]] QString statusText() const;

    Options options_;
    ModuleModel model_;
    FaultPlan faults_;
    TrafficWatch watch_;
    Listener server_;
    // Every client accepted; those gone are null until the list is compacted.
    QList<QPointer<Connection>> connections_;
    int clients_ = 0; // those of connections_ still open
    // The module's own timers as keys of a shared heap: a change costs no
    // Qt timer of its own.
    std::unique_ptr<ModuleTimers> ownTimers_;
    ModuleTimers* timers_;
    ModuleTimers::Key bounceTimer_;
    ModuleTimers::Key chatterTimer_;
    // Without a QObject of its own (see timerEvent).
    QBasicTimer rebootTimer_;
    QElapsedTimer clock_;
    std::unique_ptr<Replay> replay_;
    std::function<void(const QString&)> onListenFailed_;
    bool rebooting_ = false;
    int accepted_ = 0;
};

} // namespace brimal::sim
