#include "gateway/module_watch.h"

namespace brimal::gateway {

namespace {
using namespace brimal::protocol;

link::ModuleSession::Settings sessionSettings(const ModuleWatch::Timing& timing) {
    link::ModuleSession::Settings s;
    s.connectTimeoutMs = timing.connectTimeoutMs;
    s.replyTimeoutMs = timing.replyTimeoutMs;
    s.heartbeatMs = timing.heartbeatMs;
    s.reconnect = true;
    s.stableMs = timing.stableMs;
    // A flooding module's read is a few ms of work, so that the others'
    // changes wait little behind it.
    s.readChunk = 8 * 1024;
    return s;
}
} // namespace

ModuleWatch::ModuleWatch(ModuleConfig config, Timing timing, QObject* parent)
    : QObject(parent), config_(std::move(config)), session_(sessionSettings(timing)) {
    session_.setEndpoint(config_.host, config_.port);
    connect(&session_, &link::ModuleSession::connected, this, &ModuleWatch::onConnected);
    connect(&session_, &link::ModuleSession::packetReceived, this, &ModuleWatch::onPacket);
    connect(&session_, &link::ModuleSession::ended, this, &ModuleWatch::onEnded);
}

void ModuleWatch::start() {
    started_ = true;
    session_.start();
}

void ModuleWatch::stop() {
    started_ = false;
    session_.stop();
}

QJsonObject ModuleWatch::info() const {
    if (!type_ || !serial_)
        return {};
    QJsonObject info = *type_;
    info.insert(QStringLiteral("serial"), static_cast<qint64>(*serial_));
    return info;
}

void ModuleWatch::setTiming(const Timing& timing) {
    session_.setTiming(timing.heartbeatMs, timing.replyTimeoutMs);
}

void ModuleWatch::onConnected() {
    if (connectedBefore_)
        ++reconnects_;
    connectedBefore_ = true;
    queriesLeft_ = 3 + kInputCount;
    // Any answer counts, even "unknown command": the module is there and
    // talking. A query that is never answered ends the connection.
    const auto answered = [this](const link::RequestResult&) {
        if (!session_.isConnected() || online_ || --queriesLeft_ > 0)
            return;
        online_ = true;
        emit onlineChanged(true, {});
    };
    session_.send(GetType{}, answered);
    session_.send(GetSerial{}, answered);
    session_.send(GetInputStates{}, answered);
    for (int n = 0; n < kInputCount; ++n)
        session_.send(GetInputOptions{static_cast<std::uint8_t>(n)}, answered);
}

void ModuleWatch::noteInput(int n, std::uint8_t state) {
    if (n < 0 || n >= kInputCount)
        return;
    inputs_[static_cast<std::size_t>(n)] = state;
    emit inputChanged(n, state);
}

void ModuleWatch::onPacket(const link::ReceivedPacket& received) {
    lastSeenMs_ = received.when.toMSecsSinceEpoch();
    if (received.roundTripNs)
        replies_.record(static_cast<double>(*received.roundTripNs) / 1e9);
    if (!received.answersRequest)
        ++reports_;
    std::visit(
        [this](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, InputChange>) {
                noteInput(p.input, p.state);
            } else if constexpr (std::is_same_v<P, protocol::InputOptions>) {
                noteInput(p.input, p.state);
                if (p.input < kInputCount) {
                    options_[p.input] = ModuleWatch::InputOptions{p.processing != 0, p.duration};
                    emit inputOptionsChanged(p.input);
                }
            } else if constexpr (std::is_same_v<P, InputStates>) {
                for (int i = 0; i < kInputCount; ++i)
                    noteInput(i, p.states[static_cast<std::size_t>(i)]);
            } else if constexpr (std::is_same_v<P, ModuleTypeReply>) {
                QJsonObject type;
                for (const Field& f : fields(P(p))) {
                    const QString key =
                        QString::fromUtf8(f.key.data(), static_cast<qsizetype>(f.key.size()));
                    if (const auto* number = std::get_if<unsigned>(&f.value))
                        type.insert(key, static_cast<qint64>(*number));
                    else if (const auto* text = std::get_if<std::string>(&f.value))
                        type.insert(key, QString::fromStdString(*text));
                }
                type_ = type;
                if (serial_)
                    emit infoChanged();
            } else if constexpr (std::is_same_v<P, SerialReply>) {
                if (p.serial) {
                    serial_ = *p.serial;
                    if (type_)
                        emit infoChanged();
                }
            }
        },
        received.packet);
    // The answers to the gateway's own questions (link checks, and what it asks
    // at connect) are in the retained values already: they are no events.
    const bool ownQuestion = received.heartbeatReply || (received.answersRequest && !online_);
    if (!ownQuestion)
        emit packetReceived(received.when, received.bytes, received.packet);
}

void ModuleWatch::onEnded(const link::SessionEnd& end) {
    const bool wasOnline = online_;
    online_ = false;
    if (end.reason == link::EndReason::Stopped) {
        lastReason_ = QStringLiteral("the gateway is stopping");
        if (wasOnline)
            emit onlineChanged(false, lastReason_);
        return;
    }
    const QString reason = link::endText(end);
    lastReason_ = reason;
    if (wasOnline) {
        unreachableSaid_ = false;
        emit onlineChanged(false, reason);
    } else if (!unreachableSaid_) {
        unreachableSaid_ = true;
        emit unreachable(reason);
    }
}

void ModuleWatch::setInputOptions(int input, bool processing, int duration, Done done) {
    if (!online_) {
        done(link::RequestResult{link::RequestResult::Outcome::NotConnected, SetInputOptions{},
                                 std::nullopt});
        return;
    }
    const auto n = static_cast<std::uint8_t>(input);
    session_.send(SetInputOptions{n, static_cast<std::uint8_t>(processing ? 1 : 0),
                                  static_cast<std::uint8_t>(duration)},
                  [this, n, done = std::move(done)](const link::RequestResult& result) {
                      if (!result.ok()) {
                          done(result);
                          return;
                      }
                      session_.send(GetInputOptions{n}, done);
                  });
}

void ModuleWatch::reboot(Done done) {
    if (!online_) {
        done(link::RequestResult{link::RequestResult::Outcome::NotConnected, Reboot{},
                                 std::nullopt});
        return;
    }
    session_.send(Reboot{}, std::move(done));
}

} // namespace brimal::gateway
