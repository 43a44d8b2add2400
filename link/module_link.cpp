#include "link/module_link.h"

#include "link/errors.h"
#include "link/local_clock.h"
#include "protocol/hex.h"

#include <algorithm>
#include <cstring>

namespace brimal::link {

ModuleLink::ModuleLink(QObject* parent)
    : QObject(parent), clock_(localNow), timeSeparator_(timeSeparator()) {
    connect(&ClientSocket, &AsyncClientSocket::connected, this, &ModuleLink::ClientSocketConnect);
    connect(&ClientSocket, &AsyncClientSocket::disconnected, this,
            &ModuleLink::ClientSocketDisconnect);
    connect(&ClientSocket, &AsyncClientSocket::readable, this, &ModuleLink::ClientSocketRead);
    connect(&ClientSocket, &AsyncClientSocket::error, this, &ModuleLink::ClientSocketError);
    // Socket failures are silenced; their only visible effects are the
    // connection texts.
    ClientSocket.setFailures(AsyncClientSocket::Failures::Silenced);

    PollTimer.setInterval(kPollIntervalMs);
    connect(&PollTimer, &QTimer::timeout, this, [this] { guarded([this] { PollTimerTick(); }); });
}

ModuleLink::~ModuleLink() {
    PollTimer.stop();
    // Closing without notifications: nobody is left to show them.
    ClientSocket.disconnect(this);
}

void ModuleLink::connectStep(const Endpoint& endpoint) {
    ClientSocket.setHost(endpoint.host);
    ClientSocket.setPort(endpoint.port);
    ClientSocket.setActive(true);
}

void ModuleLink::sendFrame(const protocol::Frame& frame) {
    ClientSocket.send(QByteArrayView(frame.data(), static_cast<qsizetype>(frame.size())));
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
    emit connectionText(QStringLiteral("Connect to ") + ClientSocket.peerName() +
                        QStringLiteral("..."));
}

void ModuleLink::ClientSocketDisconnect() {
    emit connectionText(QStringLiteral("Disconnect from ") + ClientSocket.peerName() +
                        QStringLiteral("..."));
}

void ModuleLink::ClientSocketRead() {
    const auto n = static_cast<std::size_t>(
        std::clamp<qint64>(ClientSocket.waitingBytes(), 0, protocol::kReceiveBufferSize));
    auto* buffer = reinterpret_cast<char*>(receiveBuffer_.data());
    const auto got = static_cast<std::size_t>(ClientSocket.read(buffer, static_cast<qint64>(n)));
    // Bytes the read did not deliver show as zeros, as in a zero-filled buffer.
    if (got < n)
        std::memset(buffer + got, 0, n - got);
    const std::string entry =
        protocol::logEntry({receiveBuffer_.data(), n}, clock_(), timeSeparator_);
    emit logEntry(QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size())));
}

void ModuleLink::ClientSocketError(AsyncClientSocket::ErrorEvent, QAbstractSocket::SocketError,
                                   const QString&) {
    // Silenced (see the constructor): nothing to show.
}

} // namespace brimal::link
