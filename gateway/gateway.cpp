#include "gateway/gateway.h"

#include "gateway/gateway_parts.h"
#include "gateway/metrics_server.h"
#include "link/packet_json.h"
#include "protocol/version.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>

#include <algorithm>
#include <cstdio>

namespace brimal::gateway {

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

MqttClient::Settings brokerSettings(const Config& config, const Topics& topics,
                                    std::optional<QByteArray> password) {
    MqttClient::Settings s;
    s.host = config.broker.host;
    s.port = config.broker.port;
    s.clientId = topics.gatewayId();
    s.username = config.broker.username;
    s.password = std::move(password);
    s.caFile = config.broker.caFile;
    s.keepAliveS = config.broker.keepAliveS;
    s.willTopic = topics.gatewayStatus();
    s.willPayload = "offline";
    s.maxIncomingPayload = Gateway::kMaxCommandPayload;
    return s;
}

Gateway::Gateway(Config config, std::optional<QByteArray> password, bool allowCommands,
                 std::optional<Shard> shard, QObject* parent)
    : QObject(parent), config_(std::move(config)), allowCommands_(allowCommands), shard_(shard),
      topics_(topicsFor(config_.broker)),
      mqtt_(std::make_unique<MqttClient>(brokerSettings(config_, topics_, std::move(password)))),
      commands_(config_.broker.prefix, {}) {
    gatewayTopic_ = topics_.gatewayStatus();
    wireBroker();
    discovery_ = Discovery(config_.homeAssistant.discoveryPrefix, topics_, allowCommands_);

    slots_.reserve(static_cast<std::size_t>(config_.modules.size()));
    for (const ModuleConfig& module : std::as_const(config_.modules))
        if (watches(module.name))
            addModule(module);
    rebuildCommands();
    if (shard_)
        log(QCoreApplication::translate("Gateway", "shard %1/%2: %3 of the %4 modules, as %5")
                .arg(shard_->index)
                .arg(shard_->count)
                .arg(slots_.size())
                .arg(config_.modules.size())
                .arg(topics_.gatewayId()));
    const QDateTime now = QDateTime::currentDateTime();
    started_ = link::isoTime(now);
    reload_.lastSuccessSeconds = static_cast<double>(now.toMSecsSinceEpoch()) / 1000;
    infoTimer_.setSingleShot(true);
    connect(&infoTimer_, &QTimer::timeout, this, [this] {
        if (infoChanged_)
            publishGatewayInfo();
    });
    startRamp_.setSingleShot(true);
    startRamp_.setInterval(kStartIntervalMs);
    connect(&startRamp_, &QTimer::timeout, this, &Gateway::startSomeModules);
    rampHold_.setSingleShot(true);
    rampHold_.setTimerType(Qt::PreciseTimer);
    connect(&rampHold_, &QTimer::timeout, this, &Gateway::releaseHeldPlaces);
    stopBound_.setSingleShot(true);
    // A broker too slow to take every module's "offline" in time still gets
    // the gateway's own, which tells subscribers not to trust the rest.
    connect(&stopBound_, &QTimer::timeout, this, [this] {
        if (!gatewayOfflineSent_)
            gatewayOfflineSent_ =
                mqtt_->publish(gatewayTopic_, "offline", true, MqttClient::Window::Ignored);
        mqtt_->stop(kLastWordBoundMs);
    });
}

Gateway::~Gateway() = default;

void Gateway::wireBroker() {
    MqttClient* mqtt = mqtt_.get();
    connect(mqtt, &MqttClient::connected, this, &Gateway::onBrokerConnected);
    connect(mqtt, &MqttClient::acknowledged, this, &Gateway::flush);
    connect(mqtt, &MqttClient::disconnected, this, [this](const QString& reason) {
        log(QCoreApplication::translate("Gateway", "lost the broker: %1").arg(reason),
            Priority::Warning);
        dropWaitingEvents();
    });
    connect(mqtt, &MqttClient::attemptFailed, this, [this](const QString& reason) {
        log(QCoreApplication::translate("Gateway", "cannot reach the broker at %1:%2: %3")
                .arg(config_.broker.host)
                .arg(config_.broker.port)
                .arg(reason),
            Priority::Warning);
    });
    connect(mqtt, &MqttClient::messageReceived, this, &Gateway::onMessage);
    connect(mqtt, &MqttClient::stopped, this, &Gateway::onBrokerStopped);
}

void Gateway::log(const QString& line, Priority priority) const {
    logLine(priority, line);
}

Topics Gateway::topicsFor(const BrokerConfig& broker) const {
    return Topics(broker.prefix, broker.clientId,
                  shard_ ? shardGatewayId(broker.clientId, *shard_) : QString());
}

ModulePool::Timing Gateway::timing() const {
    ModulePool::Timing timing;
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
    modules_.add(index, module, timing());
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    slot.used = true;
    slot.topic = topics_.module(module.name);
    slot.dirty = 0;
    slot.dropped = 0;
    slot.discoveredInfo = {};
    if (modulesStarted_ && !stopping_) {
        modules_.start(index);
        markDirty(index, DiscoveryConfigs);
    }
}

void Gateway::online(int index) {
    startingDone(index);
    log(QStringLiteral("%1: online").arg(modules_.config(index).name));
    markDirty(index, Status);
    gatewayInfoChanged();
}

void Gateway::offline(int index, const QString& reason) {
    log(QStringLiteral("%1: offline (%2)").arg(modules_.config(index).name, reason));
    markDirty(index, Status);
    gatewayInfoChanged();
}

void Gateway::unreachable(int index, const QString& reason) {
    startingDone(index);
    const ModuleConfig& m = modules_.config(index);
    log(QCoreApplication::translate("Gateway", "%1: cannot reach %2:%3: %4; trying again")
            .arg(m.name, m.host)
            .arg(m.port)
            .arg(reason),
        Priority::Warning);
}

void Gateway::infoChanged(int index) {
    // The device in the configs names the model, version and serial number.
    const Slot& s = slots_[static_cast<std::size_t>(index)];
    markDirty(index, modules_.info(index) == s.discoveredInfo ? Info : Info | DiscoveryConfigs);
}

void Gateway::inputChanged(int index, int input) {
    markDirty(index, inputBit(input));
}

void Gateway::optionsChanged(int index, int input) {
    markDirty(index, inputConfigBit(input));
}

void Gateway::packet(int index, protocol::Bytes bytes, const protocol::Packet& packet) {
    publishEvent(index, bytes, packet);
}

void Gateway::turnDone() {
    // What the modules said in this turn goes out together, at its end.
    if (flushPlanned_)
        flush();
}

void Gateway::removeModule(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    const QString name = modules_.config(index).name;
    for (const QString& topic : Topics::retained(slot.topic))
        toClear_.push_back(topic);
    discoveryClears_.addModule(discovery_, name);
    log(QCoreApplication::translate("Gateway", "%1: removed").arg(name));
    freeSlot(index);
}

void Gateway::freeSlot(int index) {
    // Results still waiting carry their own topics and go out all the same.
    startingDone(index);
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    eventBytes_ -= slot.eventBytes;
    slot.events.clear();
    slot.eventBytes = 0;
    modules_.remove(index);
    slot.used = false;
    slot.topic.clear();
    slot.dirty = 0;
    slot.dropped = 0;
    slot.discoveredInfo = {};
    freeSlots_.push_back(index);
}

void Gateway::rebuildCommands() {
    QStringList names(static_cast<qsizetype>(slots_.size()));
    QList<int> depths;
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!slots_[i].used)
            continue;
        names[static_cast<qsizetype>(i)] = modules_.config(static_cast<int>(i)).name;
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
        mqtt_->subscribe(filter);
}

bool Gateway::listenForMetrics(QString* error) {
    if (!config_.metrics)
        return true;
    if (!metricsServer_)
        metricsServer_ = std::make_unique<MetricsServer>(
            [this] { return renderMetrics(metrics(), readProcessMetrics()); });
    if (!metricsServer_->listen(*config_.metrics, error))
        return false;
    const MetricsConfig& at = metricsServer_->address();
    log(QCoreApplication::translate("Gateway", "metrics at http://%1:%2/metrics")
            .arg(at.host.contains(u':') ? u'[' + at.host + u']' : at.host)
            .arg(at.port));
    return true;
}

GatewayMetrics Gateway::metrics() const {
    GatewayMetrics m;
    m.brokerConnected = mqtt_->isConnected();
    m.publishes = publishesBefore_ + mqtt_->acknowledgedCount();
    // Refusals and last words may go past the window: it is full then.
    m.windowUsed = std::min(
        1.0, std::max(static_cast<double>(mqtt_->inFlight()) / MqttClient::kWindow,
                      static_cast<double>(mqtt_->inFlightBytes()) / MqttClient::kWindowBytes));
    m.modulesConfigured = static_cast<int>(config_.modules.size());
    m.reload = reload_;
    if (shard_) // those of its shard
        m.modulesConfigured = static_cast<int>(slots_.size() - freeSlots_.size());
    m.modules.reserve(slots_.size());
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!slot.used)
            continue;
        ModuleMetrics& module = m.modules.emplace_back();
        module.name = modules_.config(i).name;
        module.up = modules_.online(i);
        module.reconnects = modules_.reconnects(i);
        module.reports = modules_.reports(i);
        module.eventsDropped = slot.dropped;
        for (int n = 0; n < protocol::kInputCount; ++n)
            module.inputs[static_cast<std::size_t>(n)] = modules_.input(i, n);
        module.replies = modules_.replies(i);
    }
    std::sort(m.modules.begin(), m.modules.end(),
              [](const ModuleMetrics& a, const ModuleMetrics& b) { return a.name < b.name; });
    return m;
}

bool Gateway::start(QString* error) {
    if (!mqtt_->prepare(error))
        return false;
    // What an earlier run served arrives (retained) before the new list is published.
    mqtt_->subscribe(topics_.gatewayModules());
    if (discovery_.enabled())
        mqtt_->subscribe(discovery_.statusTopic());
    mqtt_->start();
    return true;
}

void Gateway::publishModuleList() {
    QStringList names;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used)
            names << modules_.config(i).name;
    names.sort();
    mqtt_->publish(topics_.gatewayModules(),
                   QJsonDocument(QJsonArray::fromStringList(names)).toJson(QJsonDocument::Compact),
                   true, MqttClient::Window::Ignored);
}

void Gateway::gatewayInfoChanged() {
    infoChanged_ = true;
    if (!infoTimer_.isActive())
        publishGatewayInfo();
}

void Gateway::publishGatewayInfo() {
    if (!mqtt_->isConnected() || leaving())
        return; // a new session publishes it anyway
    int modules = 0;
    int online = 0;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        if (!slots_[static_cast<std::size_t>(i)].used)
            continue;
        ++modules;
        online += modules_.online(i) ? 1 : 0;
    }
    QJsonObject info{{QStringLiteral("version"), QStringLiteral(BRIMAL_VERSION)},
                     {QStringLiteral("started"), started_},
                     {QStringLiteral("modules"), modules},
                     {QStringLiteral("online"), online},
                     {QStringLiteral("allow_commands"), allowCommands_},
                     {QStringLiteral("discovery"), discovery_.enabled()}};
    if (shard_) {
        info.insert(QStringLiteral("shard"), shard_->index);
        info.insert(QStringLiteral("of"), shard_->count);
    }
    mqtt_->publish(topics_.gatewayInfo(), compact(info), true, MqttClient::Window::Ignored);
    infoChanged_ = false;
    infoTimer_.start(kInfoIntervalMs);
}

void Gateway::onBrokerConnected() {
    log(QCoreApplication::translate("Gateway", "connected to the broker at %1:%2")
            .arg(config_.broker.host)
            .arg(config_.broker.port));
    mqtt_->publish(gatewayTopic_, leaving() ? "offline" : "online", true);
    publishModuleList();
    publishGatewayInfo();
    publishGatewayDiscovery();
    const bool first = !modulesStarted_;
    // A new session: the broker may have lost everything, so it all goes again.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!slot.used)
            continue;
        // A count left by an earlier run is emptied at the first session, and
        // so are the command entities of a run that offered them.
        const unsigned earlierRun = first ? Dropped | DiscoveryOthers : 0u;
        markDirty(i, knownItems(slot) | DiscoveryConfigs | earlierRun);
    }
    batching_ = false;
    // The modules are connected once there is somewhere to say what they say.
    if (first && !stopping_) {
        modulesStarted_ = true;
        rampAt_ = 0;
        startSomeModules();
    }
    flush();
}

void Gateway::startSomeModules() {
    int started = 0;
    while (rampAt_ < slots_.size() && started < kStartBatch && starting_ < kMaxStarting &&
           !stopping_) {
        const int index = static_cast<int>(rampAt_++);
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        // One added by a reload meanwhile has been started already.
        if (slot.used && !modules_.started(index)) {
            slot.starting = true;
            ++starting_;
            rampHeld_.push_back({index, io::ClientPool::now() + kRampHoldNs});
            if (!rampHold_.isActive())
                rampHold_.start(kRampHoldNs / 1'000'000);
            modules_.start(index);
            ++started;
        }
    }
    // Full: the next batch goes once some of these are through.
    if (rampAt_ < slots_.size() && starting_ < kMaxStarting && !stopping_)
        startRamp_.start();
}

void Gateway::startingDone(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (!slot.starting)
        return;
    slot.starting = false;
    --starting_;
    if (rampAt_ < slots_.size() && !stopping_ && !startRamp_.isActive())
        startRamp_.start();
}

void Gateway::releaseHeldPlaces() {
    // Modules whose first attempt is still connecting when their hold ends
    // give their places up (they go on trying): powered-off modules, whose
    // connects are never answered, do not hold back the live ones behind them.
    const qint64 now = io::ClientPool::now();
    while (!rampHeld_.empty() && rampHeld_.front().until <= now) {
        const int index = rampHeld_.front().index;
        rampHeld_.pop_front();
        if (slots_[static_cast<std::size_t>(index)].starting && modules_.connecting(index))
            startingDone(index);
    }
    if (!rampHeld_.empty())
        rampHold_.start(static_cast<int>((rampHeld_.front().until - now + 999'999) / 1'000'000));
}

unsigned Gateway::knownItems(const Slot& slot) const {
    const int index = indexOf(slot);
    unsigned items = Status;
    if (modules_.hasInfo(index))
        items |= Info;
    for (int n = 0; n < protocol::kInputCount; ++n) {
        if (modules_.input(index, n))
            items |= inputBit(n);
        if (modules_.inputOptions(index, n))
            items |= inputConfigBit(n);
    }
    if (slot.dropped > 0)
        items |= Dropped;
    return items;
}

void Gateway::publishGatewayDiscovery() {
    if (!discovery_.enabled() || !mqtt_->isConnected() || stopping_)
        return;
    for (const Discovery::Message& m : discovery_.gatewayConfigs())
        mqtt_->publish(m.topic, m.payload, true, MqttClient::Window::Ignored);
}

void Gateway::rediscover() {
    log(QCoreApplication::translate(
        "Gateway", "Home Assistant has started: every config and value goes again"));
    publishGatewayDiscovery();
    mqtt_->publish(gatewayTopic_, "online", true, MqttClient::Window::Ignored);
    gatewayInfoChanged();
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used)
            markDirty(i, DiscoveryConfigs | knownItems(slots_[static_cast<std::size_t>(i)]));
    batching_ = false;
    flush();
}

void Gateway::clearGhosts(const QByteArray& previousList) {
    const QJsonArray previous = QJsonDocument::fromJson(previousList).array();
    // Every configured name, whichever shard watches it: a name the earlier
    // run served that is configured still has moved to another shard of the
    // fleet, whose values must stay.
    QSet<QString> current;
    for (const ModuleConfig& module : std::as_const(config_.modules))
        current.insert(module.name);
    for (const QJsonValue& name : previous) {
        if (!name.isString() || current.contains(name.toString()))
            continue;
        // Only what could be a module's name of ours: nothing outside the prefix.
        if (name.toString().isEmpty() || name.toString().startsWith(u'/') ||
            name.toString().contains(u'+') || name.toString().contains(u'#'))
            continue;
        log(QCoreApplication::translate("Gateway",
                                        "%1: no longer configured; its retained topics are emptied")
                .arg(name.toString()));
        for (const QString& topic : Topics::retained(topics_.module(name.toString())))
            toClear_.push_back(topic);
        discoveryClears_.addModule(discovery_, name.toString());
    }
    flush();
}

void Gateway::stop() {
    if (stopping_)
        return;
    stopping_ = true;
    startRamp_.stop();
    rampHold_.stop();
    log(QStringLiteral("stopping"));
    stopBound_.start(kStopBoundMs);
    // Every module's "offline" is queued before any is sent, so that the
    // gateway's own comes after all of them.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        if (!slots_[static_cast<std::size_t>(i)].used)
            continue;
        modules_.stop(i);
        markDirty(i, Status);
    }
    batching_ = false;
    if (!mqtt_->isConnected())
        mqtt_->stop(0);
    flush();
}

void Gateway::finishStopping() {
    stopBound_.stop();
    emit finished();
}

} // namespace brimal::gateway
