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
    s.willTopic = topics.gatewayStatus();
    s.willPayload = "offline";
    s.maxIncomingPayload = Gateway::kMaxCommandPayload;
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
        dropWaitingEvents();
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
        Slot slot;
        slot.watch = watch;
        slot.topic = topics_.module(module.name);
        slots_.push_back(std::move(slot));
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
        planFlush();
}

void Gateway::planFlush() {
    if (flushPlanned_)
        return;
    flushPlanned_ = true;
    QMetaObject::invokeMethod(this, &Gateway::flush, Qt::QueuedConnection);
}

void Gateway::flush() {
    flushPlanned_ = false;
    // Results first, a module at a time in turn.
    while (!resultTurns_.empty()) {
        const int index = resultTurns_.front();
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        const Held& result = slot.results.front();
        const qsizetype cost = result.cost();
        if (!mqtt_.hasRoomFor(cost) || !mqtt_.publish(result.topic, result.payload, false))
            return;
        resultBytes_ -= cost;
        --results_;
        slot.results.pop_front();
        resultTurns_.pop_front();
        slot.resultsQueued = !slot.results.empty();
        if (slot.resultsQueued)
            resultTurns_.push_back(index);
    }
    while (!dirtyQueue_.empty() && mqtt_.hasRoom()) {
        Slot& slot = slots_[static_cast<std::size_t>(dirtyQueue_.front())];
        if (!publishItems(slot))
            return;
        slot.queued = false;
        dirtyQueue_.pop_front();
    }
    // Then events, one from each module in turn, within their part of the window.
    while (!eventTurns_.empty() && dirtyQueue_.empty()) {
        const int index = eventTurns_.front();
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        const Held& event = slot.events.front();
        const qsizetype cost = event.cost();
        if (!mqtt_.hasRoomFor(cost, MqttClient::kWindow - kEventWindow,
                              MqttClient::kWindowBytes - kEventWindowBytes) ||
            !mqtt_.publish(event.topic, event.payload, false))
            break;
        slot.eventBytes -= cost;
        eventBytes_ -= cost;
        slot.events.pop_front();
        eventTurns_.pop_front();
        slot.eventsQueued = !slot.events.empty();
        if (slot.eventsQueued)
            eventTurns_.push_back(index);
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
    // An equal share of the queue for each module; one event always fits
    // into an empty share, however small.
    const qsizetype share = kEventQueueBytes / static_cast<qsizetype>(slots_.size());
    if (!mqtt_.isConnected() || stopping_ || eventBytes_ >= kEventQueueBytes ||
        (!slot.events.empty() && slot.eventBytes >= share)) {
        ++slot.dropped;
        markDirty(index, Dropped);
        return;
    }
    const ModuleConfig& m = slot.watch->config();
    Held event{Topics::event(slot.topic),
               compact(link::packetJson(when, m.host, m.port, bytes, packet))};
    const qsizetype cost = event.cost();
    slot.eventBytes += cost;
    eventBytes_ += cost;
    slot.events.push_back(std::move(event));
    if (!slot.eventsQueued) {
        slot.eventsQueued = true;
        eventTurns_.push_back(index);
    }
    planFlush();
}

void Gateway::dropWaitingEvents() {
    for (const int index : eventTurns_) {
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        slot.dropped += slot.events.size();
        slot.events.clear();
        slot.eventBytes = 0;
        slot.eventsQueued = false;
        markDirty(index, Dropped);
    }
    eventTurns_.clear();
    eventBytes_ = 0;
}

void Gateway::onMessage(const QString& topic, const QByteArray& payload, bool retained) {
    if (!allowCommands_ || stopping_)
        return;
    const std::optional<CommandTopic> command = commands_.parse(topic);
    if (!command)
        return; // no command, or another gateway's module
    const int index = command->module;
    ModuleWatch& watch = *slots_[static_cast<std::size_t>(index)].watch;
    const QString& resultTopic = command->resultTopic;
    if (!admitCommand(index, resultTopic))
        return;
    if (retained) {
        // A retained command would run again each time the gateway starts.
        publishResult(index, resultTopic, QStringLiteral("retained commands are not carried out"));
        return;
    }
    if (payload.size() > kMaxCommandPayload) {
        // Refused unread: the client cut it to one byte more than the limit.
        publishResult(index, resultTopic,
                      QStringLiteral("payload over %1 bytes").arg(kMaxCommandPayload));
        return;
    }
    const auto done = [this, index, resultTopic](const link::RequestResult& result) {
        publishResult(index, resultTopic, commandError(result));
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
        publishResult(index, resultTopic,
                      QStringLiteral("no input %1: inputs are 0 to %2")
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
        publishResult(index, resultTopic,
                      QStringLiteral("expected {\"processing\": true or false, \"duration\": 0 to "
                                     "255}"));
        return;
    }
    watch.setInputOptions(input, processing.toBool(), static_cast<int>(d), done);
}

QJsonObject Gateway::resultObject(const QString& error) {
    QJsonObject result{{QStringLiteral("ok"), error.isEmpty()}};
    if (!error.isEmpty())
        result.insert(QStringLiteral("error"), error);
    return result;
}

bool Gateway::admitCommand(int index, const QString& resultTopic, QJsonObject refusal) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (slot.commandsUnderWay + static_cast<int>(slot.results.size()) < kModuleResults &&
        results_ < kResults) {
        ++slot.commandsUnderWay;
        ++results_;
        return true;
    }
    refusal.insert(QStringLiteral("ok"), false);
    refusal.insert(QStringLiteral("error"),
                   QStringLiteral("busy: %1 commands wait for their results; try again later")
                       .arg(slot.commandsUnderWay + static_cast<int>(slot.results.size())));
    // At once, past the window (each refusal answers a message the broker
    // has just delivered), up to a second window's worth.
    if (mqtt_.inFlight() < 2 * MqttClient::kWindow &&
        mqtt_.publish(resultTopic, compact(refusal), false, MqttClient::Window::Ignored)) {
        if (refusalsLost_ > 0) {
            log(QStringLiteral("%1 refusals of commands could not be published")
                    .arg(refusalsLost_));
            refusalsLost_ = 0;
        }
        return false;
    }
    if (refusalsLost_++ == 0)
        log(QStringLiteral("could not publish the refusal of a command on %1").arg(resultTopic));
    return false;
}

void Gateway::publishResult(int index, const QString& topic, const QJsonObject& result) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (slot.commandsUnderWay > 0)
        --slot.commandsUnderWay; // its place, taken when it was admitted
    else
        ++results_;
    Held held{topic, compact(result)};
    resultBytes_ += held.cost();
    slot.results.push_back(std::move(held));
    if (!slot.resultsQueued) {
        slot.resultsQueued = true;
        resultTurns_.push_back(index);
    }
    planFlush();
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
