#pragma once

#include "sim/options.h"
#include "sim/transport.h"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QTimer>

#include <array>
#include <functional>

namespace brimal::sim {

class Connection;
class ScriptRun;

// A stand-in for the module: a TCP server that answers its commands, reports
// input changes to every client, and can misbehave on request (see Options).
// Single-threaded, driven by the event loop.
//
// Hostile clients are held in check: a client's commands are read only while
// what it has not taken of its replies stays under kOutputBound and fewer than
// kMaxPendingReplies delayed replies wait for it; each client gets at most one
// read per turn of the event loop; the traffic trace gives a client at most
// kTraceLinesPerSecond lines a second and counts the ones left out.
class Simulator : public QObject {
    Q_OBJECT
public:
    static constexpr qint64 kOutputBound = 64 * 1024;
    static constexpr int kMaxPendingReplies = 256;
    static constexpr int kTraceLinesPerSecond = 100;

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

    explicit Simulator(Options options, QObject* parent = nullptr);
    ~Simulator() override;

    // Starts listening; false with the reason when the address cannot be had.
    bool start(QString* error = nullptr);
    [[nodiscard]] quint16 port() const { return options_.port; }
    [[nodiscard]] bool listening() const { return server_.isListening(); }
    [[nodiscard]] int clientCount() const;
    [[nodiscard]] QList<ClientCounters> clientCounters() const;
    // Accepts that failed for want of descriptors; accepting pauses after each.
    [[nodiscard]] qint64 failedAccepts() const { return server_.failedAccepts(); }

    // The inputs as the module sees them after bounce suppression.
    [[nodiscard]] std::uint8_t inputState(int n) const { return inputs_[n].setup.state; }
    [[nodiscard]] const InputSetup& inputSetup(int n) const { return inputs_[n].setup; }

    // A change of an input's contact: reported once it has held for the
    // input's bounce time, and only while its processing is on.
    void setInput(int n, bool closed);
    void toggleInput(int n);
    void pulseInput(int n, int ms);

    // One console or script command (toggle, set, pulse, status, help, quit);
    // returns what to print. `quit` is set by "quit".
    QString runCommand(const QString& line, bool* quit = nullptr);
    // Checks every line of a script file and schedules them; false with the
    // reason (file and line) on a bad file, and then nothing is scheduled.
    bool loadScript(const QString& path, QString* error);

    // Where traffic lines go (one per connection change and packet); none by default.
    void setTrafficSink(std::function<void(const QString&)> sink) { sink_ = std::move(sink); }
    // Sees every byte written to a client, as it is handed to the socket, with
    // the number of the connection (counted from 0 in the order accepted).
    void setOutputTap(std::function<void(int connection, const QByteArray&)> tap) {
        tap_ = std::move(tap);
    }
    // Called just before a connection is reset (--reset-after) or dropped by a
    // reboot, with how many of the bytes the output tap saw for it will never
    // reach the peer: what the simulator still holds plus what the kernel has
    // not sent yet (SIOCOUTQNSD; on loopback whatever was sent has arrived).
    void setResetTap(std::function<void(int connection, qint64 unsent)> tap) {
        resetTap_ = std::move(tap);
    }

signals:
    void quitRequested();
    // Listening again after a reboot failed; the simulator is deaf.
    void listenFailed(const QString& error);

private:
    friend class Connection;
    friend class ScriptRun;
    struct Input {
        InputSetup setup;         // setup.state is the settled state
        std::uint8_t contact = 0; // the state right now, before bounce suppression
        QTimer bounce;
    };

    void onAccepted(int fd);
    void handleFrame(Connection* c, const QByteArray& frame);
    void settle(int n);
    void reboot();
    void chatter();
    [[nodiscard]] bool tracing() const { return sink_ && !options_.quiet; }
    void trace(const QString& peer, const QString& what);

    Options options_;
    Listener server_;
    std::array<Input, 4> inputs_;
    QList<QPointer<Connection>> connections_;
    QTimer chatterTimer_;
    QTimer rebootTimer_;
    QElapsedTimer clock_;
    bool rebooting_ = false;
    std::function<void(const QString&)> sink_;
    std::function<void(int, const QByteArray&)> tap_;
    std::function<void(int, qint64)> resetTap_;
    int accepted_ = 0;
};

} // namespace brimal::sim
