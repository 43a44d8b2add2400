#pragma once

#include "sim/options.h"

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTimer>

#include <array>
#include <functional>

namespace brimal::sim {

class Connection;

// A stand-in for the module: a TCP server that answers its commands, reports
// input changes to every client, and can misbehave on request (see Options).
// Single-threaded, driven by the event loop.
class Simulator : public QObject {
    Q_OBJECT
public:
    explicit Simulator(Options options, QObject* parent = nullptr);
    ~Simulator() override;

    // Starts listening; false with the reason when the address cannot be had.
    bool start(QString* error = nullptr);
    [[nodiscard]] quint16 port() const { return server_.serverPort(); }
    [[nodiscard]] bool listening() const { return server_.isListening(); }
    [[nodiscard]] int clientCount() const;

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
    // Schedules the lines of a script file; false with the reason on a bad file.
    bool loadScript(const QString& path, QString* error);

    // Where traffic lines go (one per connection change and packet); none by default.
    void setTrafficSink(std::function<void(const QString&)> sink) { sink_ = std::move(sink); }
    // Sees every byte written to a client, as it is handed to the socket, with
    // the number of the connection (counted from 0 in the order accepted).
    void setOutputTap(std::function<void(int connection, const QByteArray&)> tap) {
        tap_ = std::move(tap);
    }

signals:
    void quitRequested();

private:
    friend class Connection;
    struct Input {
        InputSetup setup;       // setup.state is the settled state
        std::uint8_t contact = 0; // the state right now, before bounce suppression
        QTimer bounce;
    };

    void onNewConnection();
    void handleFrame(Connection* c, const QByteArray& frame);
    void settle(int n);
    void reboot();
    void chatter();
    void trace(const QString& peer, const QString& what);

    Options options_;
    QTcpServer server_;
    std::array<Input, 4> inputs_;
    QList<QPointer<Connection>> connections_;
    QTimer chatterTimer_;
    bool rebooting_ = false;
    std::function<void(const QString&)> sink_;
    std::function<void(int, const QByteArray&)> tap_;
    int accepted_ = 0;
};

} // namespace brimal::sim
