#include "gateway/gateway.h"

#include "link/packet_json.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace brimal::gateway {

namespace {
QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

MqttClient::Settings brokerSettings(const Config& config, const Topics& topics,
                                    std::optional<QByteArray> password) {
    MqttClient::Settings s;
    s.host = config.broker.host;
    s.port = config.broker.port;
    s.clientId = config.broker.clientId;
    s.username = config.broker.username;
    s.password = std::move(password);
    s.caFile = config.broker.caFile;
    s.keepAliveS = config.broker.keepAliveS;
    s.willTopic = topics.gatewayStatus();
    s.willPayload = "offline";
    return s;
}
QStringList moduleNames(const Config& config) {
    QStringList names;
    names.reserve(config.modules.size());
    for (const ModuleConfig& module : config.modules)
        names << module.name;
    return names;
}

// What a command's result says when it failed; empty when it went well.
QString commandError(const link::RequestResult& result) {
    if (result.outcome == link::RequestResult::Outcome::NotConnected)
        return QStringLiteral("module offline");
    return link::resultText(result);
}
} // namespace

Gateway::Gateway(Config config, std::optional<QByteArray> password, bool allowCommands,
                 QObject* parent)
    : QObject(parent), config_(std::move(config)), allowCommands_(allowCommands),
      topics_(config_.broker.prefix, config_.broker.clientId),
      mqtt_(brokerSettings(config_, topics_, std::move(password))),
      commands_(config_.broker.prefix, moduleNames(config_)) {
    gatewayTopic_ = topics_.gatewayStatus();
    connect(&mqtt_, &MqttClient::connected, this, &Gateway::onBrokerConnected);
    connect(&mqtt_, &MqttClient::acknowledged, this, &Gateway::flush);
    connect(&mqtt_, &MqttClient::disconnected, this, [this](const QString& reason) {
        log(QStringLiteral("lost the broker: %1").arg(reason));
    });
    connect(&mqtt_, &MqttClient::attemptFailed, this, [this](const QString& reason) {
        log(QStringLiteral("cannot reach the broker at %1:%2: %3")
                .arg(config_.broker.host)
                .arg(config_.broker.port)
                .arg(reason));
    });
    connect(&mqtt_, &MqttClient::messageReceived, this, &Gateway::onMessage);
    connect(&mqtt_, &MqttClient::stopped, this, &Gateway::finishStopping);

    ModuleWatch::Timing timing;
    timing.heartbeatMs = config_.heartbeatMs;
    timing.replyTimeoutMs = config_.replyTimeoutMs;
    slots_.reserve(static_cast<std::size_t>(config_.modules.size()));
    for (const ModuleConfig& module : std::as_const(config_.modules)) {
        const int index = static_cast<int>(slots_.size());
        auto* watch = new ModuleWatch(module, timing, this);
        slots_.push_back(Slot{watch, topics_.module(module.name)});
        connect(watch, &ModuleWatch::onlineChanged, this,
                [this, index](bool online, const QString& reason) {
                    const QString& name =
                        slots_[static_cast<std::size_t>(index)].watch->config().name;
                    log(online ? QStringLiteral("%1: online").arg(name)
                               : QStringLiteral("%1: offline (%2)").arg(name, reason));
                    markDirty(index, Status);
                });
        connect(watch, &ModuleWatch::unreachable, this, [this, index](const QString& reason) {
            const ModuleConfig& m = slots_[static_cast<std::size_t>(index)].watch->config();
            log(QStringLiteral("%1: cannot reach %2:%3: %4; trying again")
                    .arg(m.name, m.host)
                    .arg(m.port)
                    .arg(reason));
        });
        connect(watch, &ModuleWatch::infoChanged, this, [this, index] { markDirty(index, Info); });
        connect(watch, &ModuleWatch::inputChanged, this,
                [this, index](int input, std::uint8_t) { markDirty(index, inputBit(input)); });
        connect(watch, &ModuleWatch::packetReceived, this,
                [this, index](const QDateTime& when, protocol::Bytes bytes,
                              const protocol::Packet& packet) {
                    publishEvent(index, when, bytes, packet);
                });
    }
    stopBound_.setSingleShot(true);
    // A broker too slow to take every module's "offline" in time still gets
    // the gateway's own, which tells subscribers not to trust the rest.
    connect(&stopBound_, &QTimer::timeout, this, [this] {
        if (!gatewayOfflineSent_)
            gatewayOfflineSent_ =
                mqtt_.publish(gatewayTopic_, "offline", true, MqttClient::Window::Ignored);
        mqtt_.stop(kLastWordBoundMs);
    });
}

Gateway::~Gateway() = default;

void Gateway::log(const QString& line) const {
    std::fprintf(stderr, "brimal-gateway: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

bool Gateway::start(QString* error) {
    if (!mqtt_.prepare(error))
        return false;
    if (allowCommands_) {
        for (const QString& filter : topics_.commandFilters())
            mqtt_.subscribe(filter);
    }
    mqtt_.start();
    for (Slot& slot : slots_)
        slot.watch->start();
    return true;
}

void Gateway::onBrokerConnected() {
    log(QStringLiteral("connected to the broker at %1:%2")
            .arg(config_.broker.host)
            .arg(config_.broker.port));
    mqtt_.publish(gatewayTopic_, stopping_ ? "offline" : "online", true);
    // A new session: the broker may have lost everything, so it all goes again.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        unsigned items = Status;
        if (!slot.watch->info().isEmpty())
            items |= Info;
        for (int n = 0; n < protocol::kInputCount; ++n)
            if (slot.watch->input(n))
                items |= inputBit(n);
        // Always, so that a count left by an earlier run does not stand.
        items |= Dropped;
        markDirty(i, items);
    }
    batching_ = false;
    flush();
}

void Gateway::markDirty(int index, unsigned items) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    slot.dirty |= items;
    if (!slot.queued) {
        slot.queued = true;
        dirtyQueue_.push_back(index);
    }
    if (!batching_)
        flush();
}

void Gateway::flush() {
    while (!dirtyQueue_.empty() && mqtt_.hasRoom()) {
        Slot& slot = slots_[static_cast<std::size_t>(dirtyQueue_.front())];
        if (!publishItems(slot))
            return;
        slot.queued = false;
        dirtyQueue_.pop_front();
    }
    if (stopping_ && dirtyQueue_.empty() && mqtt_.isConnected() && !gatewayOfflineSent_ &&
        mqtt_.hasRoom()) {
        gatewayOfflineSent_ = mqtt_.publish(gatewayTopic_, "offline", true);
        if (gatewayOfflineSent_)
            mqtt_.stop(std::max(kLastWordBoundMs, stopBound_.remainingTime()));
    }
}

bool Gateway::publishItems(Slot& slot) {
    const ModuleWatch& watch = *slot.watch;
    // Status last: a subscriber that sees "online" finds the rest already there.
    const auto send = [&](unsigned item, const QString& topic, const QByteArray& payload) {
        if ((slot.dirty & item) == 0)
            return true;
        if (!mqtt_.publish(topic, payload, true))
            return false;
        slot.dirty &= ~item;
        return true;
    };
    if (!send(Info, Topics::info(slot.topic), compact(watch.info())))
        return false;
    for (int n = 0; n < protocol::kInputCount; ++n) {
        const auto state = watch.input(n);
        if (!state) {
            slot.dirty &= ~inputBit(n);
            continue;
        }
        if (!send(inputBit(n), Topics::input(slot.topic, n), QByteArray::number(*state)))
            return false;
    }
    if (!send(Dropped, Topics::dropped(slot.topic), QByteArray::number(slot.dropped)))
        return false;
    return send(Status, Topics::status(slot.topic),
                watch.online() && !stopping_ ? "online" : "offline");
}

void Gateway::publishEvent(int index, const QDateTime& when, protocol::Bytes bytes,
                           const protocol::Packet& packet) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (mqtt_.inFlight() < kEventWindow && mqtt_.hasRoom()) {
        const ModuleConfig& m = slot.watch->config();
        if (mqtt_.publish(Topics::event(slot.topic),
                          compact(link::packetJson(when, m.host, m.port, bytes, packet)), false))
            return;
    }
    ++slot.dropped;
    markDirty(index, Dropped);
}

void Gateway::onMessage(const QString& topic, const QByteArray& payload, bool retained) {
    if (!allowCommands_ || stopping_)
        return;
    const std::optional<CommandTopic> command = commands_.parse(topic);
    if (!command)
        return; // no command, or another gateway's module
    ModuleWatch& watch = *slots_[static_cast<std::size_t>(command->module)].watch;
    const QString& resultTopic = command->resultTopic;
    if (retained) {
        // A retained command would run again each time the gateway starts.
        publishResult(resultTopic, QStringLiteral("retained commands are not carried out"));
        return;
    }
    const auto done = [this, resultTopic](const link::RequestResult& result) {
        publishResult(resultTopic, commandError(result));
    };
    if (command->kind == CommandTopic::Kind::Reboot) {
        log(QStringLiteral("%1: reboot asked for on %2").arg(watch.config().name, topic));
        watch.reboot(done);
        return;
    }
    bool numberOk = false;
    const int input = command->inputText.toInt(&numberOk);
    if (!numberOk || input < 0 || input >= protocol::kInputCount ||
        command->inputText != QString::number(input)) {
        publishResult(resultTopic, QStringLiteral("no input %1: inputs are 0 to %2")
                                       .arg(command->inputText)
                                       .arg(protocol::kInputCount - 1));
        return;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(payload, &parseError);
    const QJsonObject body = document.object();
    const QJsonValue processing = body.value(QStringLiteral("processing"));
    const QJsonValue duration = body.value(QStringLiteral("duration"));
    const double d = duration.toDouble(-1);
    if (!document.isObject() || !processing.isBool() || !duration.isDouble() || d < 0 || d > 255 ||
        d != static_cast<int>(d) || body.size() != 2) {
        publishResult(resultTopic,
                      QStringLiteral("expected {\"processing\": true or false, \"duration\": 0 to "
                                     "255}"));
        return;
    }
    watch.setInputOptions(input, processing.toBool(), static_cast<int>(d), done);
}

void Gateway::publishResult(const QString& topic, const QString& error) {
    QJsonObject result{{QStringLiteral("ok"), error.isEmpty()}};
    if (!error.isEmpty())
        result.insert(QStringLiteral("error"), error);
    if (!mqtt_.publish(topic, compact(result), false))
        log(QStringLiteral("could not publish %1").arg(topic));
}

void Gateway::stop() {
    if (stopping_)
        return;
    stopping_ = true;
    log(QStringLiteral("stopping"));
    stopBound_.start(kStopBoundMs);
    // Every module's "offline" is queued before any is sent, so that the
    // gateway's own comes after all of them.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        slots_[static_cast<std::size_t>(i)].watch->stop();
        markDirty(i, Status);
    }
    batching_ = false;
    if (!mqtt_.isConnected())
        mqtt_.stop(0);
    flush();
}

void Gateway::finishStopping() {
    stopBound_.stop();
    emit finished();
}

} // namespace brimal::gateway
