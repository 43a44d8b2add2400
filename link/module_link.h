#pragma once

#include "link/module_session.h"
#include "protocol/messages.h"
#include "protocol/text/frames.h"
#include "protocol/text/reply.h"
#include "protocol/text/texts.h"

#include <QObject>
#include <QString>
#include <QTimer>

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace brimal::link {

// Where the module is: the address text exactly as typed, and the port value.
struct Endpoint {
    QString host;
    int port = 0;
};

// The one connection to the module and the automatic polling cycle. It owns
// the module session (the client socket under it, with raw reads and nothing
// optional: no request queue, no timeouts, no heartbeat, no reconnecting) and
// the poll timer, offers the senders' verbs, and reports through three
// signals: the connection text (status panel 0), the SEND status (status
// panel 1) and one log entry per read notification.
//
// Handlers and verbs raise brimal::Error (for example a refused change of the
// address while connected); entry points from the event loop catch it.
class ModuleLink : public QObject {
    Q_OBJECT
public:
    static constexpr int kPollIntervalMs = 2000;
    static constexpr int kLastPollStep = 5;

    explicit ModuleLink(QObject* parent = nullptr);
    ~ModuleLink() override;

    // Where polling takes the address and port from at its connect step.
    void setEndpointSource(std::function<Endpoint()> source) {
        endpointSource_ = std::move(source);
    }
    // The clock for SEND status texts and log entries; the local clock by default.
    void setClock(std::function<protocol::LocalTime()> clock) { clock_ = std::move(clock); }

    // Host, then port, then activation: a new attempt starts unless one runs.
    void connectStep(const Endpoint& endpoint);
    [[nodiscard]] bool isConnected() const { return session_.socket().active(); }
    void sendFrame(const protocol::Frame& frame);
    void sendRequest(const protocol::Request& request) { sendFrame(protocol::encode(request)); }
    void deactivate() { session_.socket().setActive(false); }

    // What every sender does: the Connect step; then, only when connected, send
    // `request` (nothing when there is none) and report its SEND status.
    void sendCommand(const Endpoint& endpoint, const std::optional<protocol::Request>& request);

    // Automatic mode: enabling starts a full interval; the step and the
    // connection are kept when it is switched off.
    void setPolling(bool on);
    [[nodiscard]] bool polling() const { return PollTimer.isActive(); }
    [[nodiscard]] int pollStep() const { return PollStep; }
    void setPollInterval(int ms) { PollTimer.setInterval(ms); }

    [[nodiscard]] AsyncClientSocket& socket() { return session_.socket(); }

    // One step of the polling cycle, as the next tick takes it.
    struct PollAction {
        enum class Kind { Connect, Send, Pause, Disconnect } kind;
        std::optional<protocol::Request> request; // for Send
    };
    // The cycle: connect, link check, pause, module type, serial number,
    // disconnect. The reboot is never sent by it.
    static const std::array<PollAction, kLastPollStep + 1> kPollCycle;

    // One tick of the cycle: the step `pollStep()` names, then on to the next.
    void PollTimerTick();

    // The client socket's notifications, as the session passes them on.
    void ClientSocketConnect();
    void ClientSocketDisconnect();
    void ClientSocketRead();
    void ClientSocketError(AsyncClientSocket::ErrorEvent kind, QAbstractSocket::SocketError error,
                           const QString& text);

signals:
    void connectionText(const QString& text);
    void sendStatus(const QString& text);
    void logEntry(const QString& entry);

private:
    // One log entry for what one read took.
    void logRead(protocol::Bytes received);
    // Sends `request` (nothing when there is none) and reports its SEND status.
    void sendAndReport(const std::optional<protocol::Request>& request);

    ModuleSession session_; // its socket is the window's ClientSocket, never replaced
    QTimer PollTimer;
    int PollStep = 0;

    std::function<Endpoint()> endpointSource_ = [] { return Endpoint{}; };
    std::function<protocol::LocalTime()> clock_;
    std::string timeSeparator_;
};

} // namespace brimal::link
