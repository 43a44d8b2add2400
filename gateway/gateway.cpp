#include "gateway/gateway.h"

#include "gateway/commands.h"
#include "link/packet_json.h"
#include "protocol/version.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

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
      commands_(config_.broker.prefix, {}) {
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

    slots_.reserve(static_cast<std::size_t>(config_.modules.size()));
    for (const ModuleConfig& module : std::as_const(config_.modules))
        addModule(module);
    rebuildCommands();
    started_ = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    infoTimer_.setSingleShot(true);
    connect(&infoTimer_, &QTimer::timeout, this, [this] {
        if (infoChanged_)
            publishGatewayInfo();
    });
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

ModuleWatch::Timing Gateway::timing() const {
    ModuleWatch::Timing timing;
    timing.heartbeatMs = config_.heartbeatMs;
    timing.replyTimeoutMs = config_.replyTimeoutMs;
    return timing;
}

void Gateway::addModule(const ModuleConfig& module) {
    int index = 0;
    if (!freeSlots_.empty()) {
        index = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        index = static_cast<int>(slots_.size());
        slots_.emplace_back();
    }
    auto* watch = new ModuleWatch(module, timing(), this);
    slots_[static_cast<std::size_t>(index)] = Slot{watch, topics_.module(module.name)};
    connect(watch, &ModuleWatch::onlineChanged, this,
            [this, watch, index](bool online, const QString& reason) {
                const QString& name = watch->config().name;
                log(online ? QStringLiteral("%1: online").arg(name)
                           : QStringLiteral("%1: offline (%2)").arg(name, reason));
                markDirty(index, Status);
                gatewayInfoChanged();
            });
    connect(watch, &ModuleWatch::unreachable, this, [this, watch](const QString& reason) {
        const ModuleConfig& m = watch->config();
        log(QStringLiteral("%1: cannot reach %2:%3: %4; trying again")
                .arg(m.name, m.host)
                .arg(m.port)
                .arg(reason));
    });
    connect(watch, &ModuleWatch::infoChanged, this, [this, index] { markDirty(index, Info); });
    connect(watch, &ModuleWatch::inputChanged, this,
            [this, index](int input, std::uint8_t) { markDirty(index, inputBit(input)); });
    connect(watch, &ModuleWatch::inputOptionsChanged, this,
            [this, index](int input) { markDirty(index, inputConfigBit(input)); });
    connect(watch, &ModuleWatch::packetReceived, this,
            [this, index](const QDateTime& when, protocol::Bytes bytes,
                          const protocol::Packet& packet) {
                publishEvent(index, when, bytes, packet);
            });
    if (modulesStarted_ && !stopping_)
        watch->start();
}

void Gateway::removeModule(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    ModuleWatch* watch = slot.watch;
    watch->disconnect(this);
    watch->stop();
    watch->deleteLater();
    for (const QString& topic : Topics::retained(slot.topic))
        toClear_.push_back(topic);
    log(QStringLiteral("%1: removed").arg(watch->config().name));
    slot = Slot{};
    freeSlots_.push_back(index);
}

void Gateway::rebuildCommands() {
    QStringList names(static_cast<qsizetype>(slots_.size()));
    QList<int> depths;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].watch)
            continue;
        names[static_cast<qsizetype>(i)] = slots_[i].watch->config().name;
        const int depth = static_cast<int>(names[static_cast<qsizetype>(i)].count(u'/')) + 1;
        if (!depths.contains(depth))
            depths << depth;
    }
    commands_ = CommandTopicParser(config_.broker.prefix, names);
    if (!allowCommands_)
        return;
    QList<int> added;
    for (int depth : std::as_const(depths))
        if (!subscribedDepths_.contains(depth))
            added << depth;
    subscribedDepths_ << added;
    for (const QString& filter : topics_.commandFilters(added))
        mqtt_.subscribe(filter);
}

bool Gateway::start(QString* error) {
    if (!mqtt_.prepare(error))
        return false;
    // What an earlier run served arrives (retained) before the new list is published.
    mqtt_.subscribe(topics_.gatewayModules());
    mqtt_.start();
    return true;
}

void Gateway::publishModuleList() {
    QStringList names;
    for (const Slot& slot : slots_)
        if (slot.watch)
            names << slot.watch->config().name;
    names.sort();
    mqtt_.publish(topics_.gatewayModules(),
                  QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact),
                  true, MqttClient::Window::Ignored);
}

void Gateway::gatewayInfoChanged() {
    infoChanged_ = true;
    if (!infoTimer_.isActive())
        publishGatewayInfo();
}

void Gateway::publishGatewayInfo() {
    if (!mqtt_.isConnected() || stopping_)
        return; // a new session publishes it anyway
    int modules = 0;
    int online = 0;
    for (const Slot& slot : slots_) {
        if (!slot.watch)
            continue;
        ++modules;
        online += slot.watch->online() ? 1 : 0;
    }
    const QJsonObject info{{QStringLiteral("version"), QStringLiteral(BRIMAL_VERSION)},
                           {QStringLiteral("started"), started_},
                           {QStringLiteral("modules"), modules},
                           {QStringLiteral("online"), online},
                           {QStringLiteral("allow_commands"), allowCommands_},
                           {QStringLiteral("discovery"), false}};
    mqtt_.publish(topics_.gatewayInfo(), compact(info), true, MqttClient::Window::Ignored);
    infoChanged_ = false;
    infoTimer_.start(kInfoIntervalMs);
}

void Gateway::onBrokerConnected() {
    log(QStringLiteral("connected to the broker at %1:%2")
            .arg(config_.broker.host)
            .arg(config_.broker.port));
    mqtt_.publish(gatewayTopic_, stopping_ ? "offline" : "online", true);
    publishModuleList();
    publishGatewayInfo();
    const bool first = !modulesStarted_;
    // A new session: the broker may have lost everything, so it all goes again.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!slot.watch)
            continue;
        unsigned items = Status;
        if (!slot.watch->info().isEmpty())
            items |= Info;
        for (int n = 0; n < protocol::kInputCount; ++n) {
            if (slot.watch->input(n))
                items |= inputBit(n);
            if (slot.watch->inputOptions(n))
                items |= inputConfigBit(n);
        }
        // A count left by an earlier run is emptied at the first session.
        if (first || slot.dropped > 0)
            items |= Dropped;
        markDirty(i, items);
    }
    batching_ = false;
    // The modules are connected once there is somewhere to say what they say.
    if (first && !stopping_) {
        modulesStarted_ = true;
        for (Slot& slot : slots_)
            if (slot.watch)
                slot.watch->start();
    }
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
    while (!toClear_.empty() && mqtt_.hasRoom()) {
        if (!mqtt_.publish(toClear_.front(), QByteArray(), true))
            break;
        toClear_.pop_front();
    }
    while (!dirtyQueue_.empty() && mqtt_.hasRoom()) {
        Slot& slot = slots_[static_cast<std::size_t>(dirtyQueue_.front())];
        if (slot.watch && !publishItems(slot))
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
        if (const auto options = watch.inputOptions(n)) {
            const QJsonObject body{{QStringLiteral("processing"), options->processing},
                                   {QStringLiteral("duration"), options->duration}};
            if (!send(inputConfigBit(n), Topics::inputConfig(slot.topic, n), compact(body)))
                return false;
        }
        slot.dirty &= ~inputConfigBit(n);
        const auto state = watch.input(n);
        if (!state) {
            slot.dirty &= ~inputBit(n);
            continue;
        }
        if (!send(inputBit(n), Topics::input(slot.topic, n), QByteArray::number(*state)))
            return false;
    }
    // Only a count that is not zero stands; zero empties an old one.
    if (!send(Dropped, Topics::dropped(slot.topic),
              slot.dropped > 0 ? QByteArray::number(slot.dropped) : QByteArray()))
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
    if (stopping_)
        return;
    if (topic == topics_.gatewayModules()) {
        if (retained)
            clearGhosts(payload);
        return;
    }
    if (!allowCommands_)
        return;
    const std::optional<CommandTopic> command = commands_.parse(topic);
    if (!command)
        return; // no command, or another gateway's module
    ModuleWatch& watch = *slots_[static_cast<std::size_t>(command->module)].watch;
    const QString& resultTopic = command->resultTopic;
    const bool reboot = command->kind == CommandTopic::Kind::Reboot;
    const CommandPayload parsed =
        reboot ? parseRebootPayload(payload) : parseInputConfigPayload(payload);
    if (parsed.verdict == CommandPayload::Verdict::Ignore)
        return; // an emptied retained command
    if (parsed.verdict == CommandPayload::Verdict::Refuse) {
        publishResult(resultTopic, resultBody(parsed.error, parsed.id));
        return;
    }
    if (retained) {
        // A retained command would run again each time the gateway starts.
        publishResult(
            resultTopic,
            resultBody(QStringLiteral("retained commands are not carried out"), parsed.id));
        return;
    }
    const QJsonValue id = parsed.id;
    const auto done = [this, resultTopic, id](const link::RequestResult& result) {
        publishResult(resultTopic, resultBody(commandError(result), id));
    };
    if (reboot) {
        log(QStringLiteral("%1: reboot asked for on %2").arg(watch.config().name, topic));
        watch.reboot(done);
        return;
    }
    bool numberOk = false;
    const int input = command->inputText.toInt(&numberOk);
    if (!numberOk || input < 0 || input >= protocol::kInputCount ||
        command->inputText != QString::number(input)) {
        publishResult(resultTopic, resultBody(QStringLiteral("no input %1: inputs are 0 to %2")
                                                  .arg(command->inputText)
                                                  .arg(protocol::kInputCount - 1),
                                              id));
        return;
    }
    watch.setInputOptions(input, parsed.processing, parsed.duration, done);
}

void Gateway::clearGhosts(const QByteArray& previousList) {
    const QJsonArray previous = QJsonDocument::fromJson(previousList).array();
    QSet<QString> current;
    for (const Slot& slot : slots_)
        if (slot.watch)
            current.insert(slot.watch->config().name);
    for (const QJsonValue& name : previous) {
        if (!name.isString() || current.contains(name.toString()))
            continue;
        // Only what could be a module's name of ours: nothing outside the prefix.
        if (name.toString().isEmpty() || name.toString().startsWith(u'/') ||
            name.toString().contains(u'+') || name.toString().contains(u'#'))
            continue;
        log(QStringLiteral("%1: no longer configured; its retained topics are emptied")
                .arg(name.toString()));
        for (const QString& topic : Topics::retained(topics_.module(name.toString())))
            toClear_.push_back(topic);
    }
    flush();
}

void Gateway::publishResult(const QString& topic, const QJsonObject& result) {
    if (!mqtt_.publish(topic, compact(result), false))
        log(QStringLiteral("could not publish %1").arg(topic));
}

void Gateway::reload(const Config& config) {
    if (stopping_)
        return;
    if (!(config.broker == config_.broker))
        log(QStringLiteral("reload: the broker section cannot change while the gateway runs; "
                           "restart it for that"));
    config_.heartbeatMs = config.heartbeatMs;
    config_.replyTimeoutMs = config.replyTimeoutMs;
    QHash<QString, const ModuleConfig*> wanted;
    for (const ModuleConfig& m : config.modules)
        wanted.insert(m.name, &m);
    QSet<QString> kept;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!slot.watch)
            continue;
        const ModuleConfig& current = slot.watch->config();
        const auto found = wanted.constFind(current.name);
        if (found == wanted.constEnd() || !(**found == current)) {
            // Gone, or somewhere else: a module at a new address is a new watch.
            const bool moved = found != wanted.constEnd();
            if (moved) {
                ModuleWatch* old = slot.watch;
                old->disconnect(this);
                old->stop();
                old->deleteLater();
                slot = Slot{};
                freeSlots_.push_back(i);
                log(QStringLiteral("%1: now at %2:%3")
                        .arg(current.name, (*found)->host)
                        .arg((*found)->port));
            } else {
                removeModule(i);
            }
            continue;
        }
        kept.insert(current.name);
        slot.watch->setTiming(timing());
    }
    for (const ModuleConfig& m : config.modules)
        if (!kept.contains(m.name))
            addModule(m);
    config_.modules = config.modules;
    rebuildCommands();
    if (mqtt_.isConnected())
        publishModuleList();
    gatewayInfoChanged();
    log(QStringLiteral("configuration reloaded: %1 modules").arg(config.modules.size()));
    flush();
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
        if (!slots_[static_cast<std::size_t>(i)].watch)
            continue;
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
