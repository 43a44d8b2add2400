#pragma once

#include "cli/options.h"
#include "link/local_clock.h"
#include "link/module_session.h"

#include <QDateTime>
#include <QObject>
#include <QTimer>

#include <csignal>
#include <cstdio>

namespace brimal::cli {

// Set while a line is being written to standard output: a signal that comes
// then ends the process at once, since a reader that has stopped reading
// would otherwise keep the write, and the run, waiting.
inline volatile std::sig_atomic_t writingOutput = 0;
// Set by SIGINT/SIGTERM before the event loop hears of them: a write that
// begins after it would block the loop that is to end the run.
inline volatile std::sig_atomic_t interruptPending = 0;

// One run of brimal-cli: connect, send, wait for the answer (or watch), print
// every packet, and end with an exit status. Everything is loud: each failure
// says what happened on standard error and has its own status.
class Session : public QObject {
    Q_OBJECT
public:
    explicit Session(Options options, QObject* parent = nullptr);

    void start();
    // Ends the run now (SIGINT, SIGTERM): what has arrived is printed, the
    // connection closes in good order.
    void interrupt();

    [[nodiscard]] int exitCode() const { return exitCode_; }

signals:
    void finished(int exitCode);

private:
    void onConnected();
    void onPacket(const link::ReceivedPacket& received);
    void onAnswer(const link::RequestResult& result);
    void onEnded(const link::SessionEnd& end);
    void onDeadline();
    void finish(Exit status, const QString& message = {});
    void cannotConnect(const QString& reason);
    [[nodiscard]] QString codeSent() const;

    void printPacket(const link::ReceivedPacket& received);
    void printSent(const QDateTime& when, const protocol::Frame& bytes);
    void printEvent(const QString& event, const QString& reason, const QString& how = {});
    // Writes a line to standard output; false once the reader has gone away.
    bool writeOut(const QByteArray& line);
    [[nodiscard]] QString where() const;

    Options options_;
    link::ModuleSession session_;
    // The wait for what answers a frame the module sends no reply to (a
    // reboot: the close; an unknown code: 0F).
    QTimer deadline_;
    bool sent_ = false;    // the command has gone out: its answer is awaited
    bool tracked_ = false; // ... and the session matches the reply to it
    bool finished_ = false;
    int packets_ = 0;
    bool everConnected_ = false;
    int exitCode_ = 0;
    const std::string timeSeparator_ = link::timeSeparator();
};

} // namespace brimal::cli
