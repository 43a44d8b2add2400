#include "link/module_link.h"

#include "link/errors.h"
#include "link/local_clock.h"
#include "protocol/text/hex.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstring>

namespace brimal::link {

namespace {
ModuleSession::Settings windowSession() {
    ModuleSession::Settings s;
    s.reading = ModuleSession::Reading::RawReads;
    s.peerNames = true;
    return s;
}
} // namespace

ModuleLink::ModuleLink(QObject* parent)
    : QObject(parent), session_(windowSession()), clock_(localNow),
      timeSeparator_(timeSeparator()) {
    connect(&session_, &ModuleSession::connected, this, &ModuleLink::ClientSocketConnect);
    connect(&session_, &ModuleSession::disconnected, this, &ModuleLink::ClientSocketDisconnect);
    connect(&session_, &ModuleSession::bytesRead, this, &ModuleLink::logRead);
    // Socket failures are silenced; their only visible effects are the
    // connection texts.
    connect(&session_, &ModuleSession::socketError, this, &ModuleLink::ClientSocketError);

    PollTimer.setInterval(kPollIntervalMs);
    connect(&PollTimer, &QTimer::timeout, this, [this] { guarded([this] { PollTimerTick(); }); });
}

ModuleLink::~ModuleLink() {
    PollTimer.stop();
    // Closing without notifications: nobody is left to show them.
    session_.disconnect(this);
}

void ModuleLink::connectStep(const Endpoint& endpoint) {
    session_.setEndpoint(endpoint.host, endpoint.port);
    session_.start();
}

void ModuleLink::sendFrame(const protocol::Frame& frame) {
    session_.sendFrame(frame);
}

const std::array<ModuleLink::PollAction, ModuleLink::kLastPollStep + 1> ModuleLink::kPollCycle{{
    {PollAction::Kind::Connect, std::nullopt},
    {PollAction::Kind::Send, protocol::LinkCheck{}},
    {PollAction::Kind::Pause, std::nullopt},
    {PollAction::Kind::Send, protocol::GetType{}},
    {PollAction::Kind::Send, protocol::GetSerial{}},
    {PollAction::Kind::Disconnect, std::nullopt},
}};

void ModuleLink::sendCommand(const Endpoint& endpoint,
                             const std::optional<protocol::Request>& request) {
    connectStep(endpoint);
    if (isConnected())
        sendAndReport(request);
}

void ModuleLink::sendAndReport(const std::optional<protocol::Request>& request) {
    std::optional<protocol::Frame> frame;
    if (request) {
        frame = protocol::encode(*request);
        sendFrame(*frame);
    }
    // The clock is read after the send: the time the bytes were handed over.
    const std::string status =
        protocol::sendStatusText(protocol::frameHexText(frame), clock_(), timeSeparator_);
    emit sendStatus(QString::fromStdString(status));
}

void ModuleLink::setPolling(bool on) {
    if (on)
        PollTimer.start();
    else
        PollTimer.stop();
}

void ModuleLink::PollTimerTick() {
    const PollAction& step = kPollCycle.at(static_cast<std::size_t>(PollStep));
    switch (step.kind) {
    case PollAction::Kind::Connect:
        connectStep(endpointSource_()); // a refused change of address stays at this step
        break;
    case PollAction::Kind::Send:
        if (isConnected())
            sendAndReport(step.request);
        break;
    case PollAction::Kind::Pause:
        break;
    case PollAction::Kind::Disconnect:
        deactivate();
        break;
    }
    if (++PollStep > kLastPollStep)
        PollStep = 0;
}

void ModuleLink::ClientSocketConnect() {
    emit connectionText(
        QCoreApplication::translate("ModuleLink", "Connect to %1...").arg(socket().peerName()));
}

void ModuleLink::ClientSocketDisconnect() {
    emit connectionText(QCoreApplication::translate("ModuleLink", "Disconnect from %1...")
                            .arg(socket().peerName()));
}

void ModuleLink::ClientSocketRead() {
    session_.readNow();
}

void ModuleLink::logRead(protocol::Bytes received) {
    const std::string entry = protocol::logEntry(received, clock_(), timeSeparator_);
    emit logEntry(QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size())));
}

void ModuleLink::ClientSocketError(AsyncClientSocket::ErrorEvent, QAbstractSocket::SocketError,
                                   const QString&) {
    // Silenced (see the constructor): nothing to show.
}

} // namespace brimal::link
