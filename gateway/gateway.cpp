#include "gateway/gateway.h"

#include "gateway/commands.h"
#include "gateway/descriptor_reserve.h"
#include "gateway/metrics_server.h"
#include "gateway/status_page.h"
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

namespace {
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
// What a command's result says when it failed; empty when it went well.
QString commandError(const link::RequestResult& result) {
    if (result.outcome == link::RequestResult::Outcome::NotConnected)
        return QStringLiteral("module offline");
    return link::resultText(result);
}
} // namespace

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
    started_ = QDateTime::currentDateTime().toString(Qt::ISODateWithMs);
    infoTimer_.setSingleShot(true);
    connect(&infoTimer_, &QTimer::timeout, this, [this] {
        if (infoChanged_)
            publishGatewayInfo();
    });
    startRamp_.setSingleShot(true);
    startRamp_.setInterval(kStartIntervalMs);
    connect(&startRamp_, &QTimer::timeout, this, &Gateway::startSomeModules);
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
        log(QCoreApplication::translate("Gateway", "lost the broker: %1").arg(reason));
        dropWaitingEvents();
        stateChanged();
    });
    connect(mqtt, &MqttClient::attemptFailed, this, [this](const QString& reason) {
        log(QCoreApplication::translate("Gateway", "cannot reach the broker at %1:%2: %3")
                .arg(config_.broker.host)
                .arg(config_.broker.port)
                .arg(reason));
    });
    connect(mqtt, &MqttClient::messageReceived, this, &Gateway::onMessage);
    connect(mqtt, &MqttClient::stopped, this, &Gateway::onBrokerStopped);
}

void Gateway::log(const QString& line) const {
    std::fprintf(stderr, "brimal-gateway: %s\n", line.toUtf8().constData());
    std::fflush(stderr);
}

Topics Gateway::topicsFor(const BrokerConfig& broker) const {
    return Topics(broker.prefix, broker.clientId,
                  shard_ ? shardGatewayId(broker.clientId, *shard_) : QString());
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
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    slot.watch = watch;
    slot.topic = topics_.module(module.name);
    slot.dirty = 0;
    slot.dropped = 0;
    slot.discoveredInfo = {};
    connect(watch, &ModuleWatch::onlineChanged, this,
            [this, watch, index](bool online, const QString& reason) {
                if (online)
                    startingDone(index);
                const QString& name = watch->config().name;
                log(online ? QStringLiteral("%1: online").arg(name)
                           : QStringLiteral("%1: offline (%2)").arg(name, reason));
                markDirty(index, Status);
                gatewayInfoChanged();
            });
    connect(watch, &ModuleWatch::unreachable, this, [this, watch, index](const QString& reason) {
        startingDone(index);
        const ModuleConfig& m = watch->config();
        log(QCoreApplication::translate("Gateway", "%1: cannot reach %2:%3: %4; trying again")
                .arg(m.name, m.host)
                .arg(m.port)
                .arg(reason));
    });
    connect(watch, &ModuleWatch::infoChanged, this, [this, index] {
        // The device in the configs names the model, version and serial number.
        const Slot& s = slots_[static_cast<std::size_t>(index)];
        markDirty(index, s.watch->info() == s.discoveredInfo ? Info : Info | DiscoveryConfigs);
    });
    connect(watch, &ModuleWatch::inputChanged, this,
            [this, index](int input, std::uint8_t) { markDirty(index, inputBit(input)); });
    connect(watch, &ModuleWatch::inputOptionsChanged, this,
            [this, index](int input) { markDirty(index, inputConfigBit(input)); });
    connect(watch, &ModuleWatch::packetReceived, this,
            [this, index](const QDateTime& when, protocol::Bytes bytes,
                          const protocol::Packet& packet) {
                publishEvent(index, when, bytes, packet);
            });
    if (modulesStarted_ && !stopping_) {
        watch->start();
        markDirty(index, DiscoveryConfigs);
    }
}

void Gateway::removeModule(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    ModuleWatch* watch = slot.watch;
    watch->disconnect(this);
    watch->stop();
    watch->deleteLater();
    for (const QString& topic : Topics::retained(slot.topic))
        toClear_.push_back(topic);
    discoveryClears_.addModule(discovery_, watch->config().name);
    log(QCoreApplication::translate("Gateway", "%1: removed").arg(watch->config().name));
    freeSlot(index);
}

void Gateway::freeSlot(int index) {
    // Results still waiting carry their own topics and go out all the same.
    startingDone(index);
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    eventBytes_ -= slot.eventBytes;
    slot.events.clear();
    slot.eventBytes = 0;
    slot.watch = nullptr;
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
        mqtt_->subscribe(filter);
}

bool Gateway::listenForMetrics(QString* error) {
    if (!config_.metrics)
        return true;
    if (!statusPage_) {
        statusPage_ = std::make_unique<StatusPage>([this] { return metrics(); });
        statusPage_->setWake([this] {
            if (metricsServer_)
                metricsServer_->wakeStreams();
        });
        setStateChangedHook([page = statusPage_.get()] { page->changed(); });
    }
    if (!metricsServer_) {
        metricsServer_ = std::make_unique<MetricsServer>([this] {
            // Its /proc reads take a descriptor even when modules hold every other one.
            const DescriptorReserve::Borrow borrow;
            return renderMetrics(metrics(), readProcessMetrics());
        });
        metricsServer_->setPages(
            [page = statusPage_.get()](const QByteArray& path) { return page->answer(path); });
    }
    if (!metricsServer_->listen(*config_.metrics, error))
        return false;
    const QString at = metricsServer_->addressText();
    log(QCoreApplication::translate("Gateway", "metrics at http://%1/metrics").arg(at));
    log(QCoreApplication::translate("Gateway", "status page at http://%1/").arg(at));
    gatewayInfoChanged();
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
    if (shard_) // those of its shard
        m.modulesConfigured = static_cast<int>(slots_.size() - freeSlots_.size());
    m.modules.reserve(slots_.size());
    for (const Slot& slot : slots_) {
        if (!slot.watch)
            continue;
        const ModuleWatch& watch = *slot.watch;
        ModuleMetrics& module = m.modules.emplace_back();
        module.name = watch.config().name;
        module.up = watch.online();
        module.reconnects = watch.reconnects();
        module.reports = watch.reports();
        module.eventsDropped = slot.dropped;
        for (int n = 0; n < protocol::kInputCount; ++n)
            module.inputs[static_cast<std::size_t>(n)] = watch.input(n);
        module.replies = watch.replies();
        const ModuleConfig& config = watch.config();
        module.address = config.host.contains(u':') ? u'[' + config.host + u']' : config.host;
        module.address += u':' + QString::number(config.port);
        const QJsonObject info = watch.info();
        module.type = info.value(QStringLiteral("name")).toString();
        module.version = info.value(QStringLiteral("version")).toVariant().toString();
        if (info.contains(QStringLiteral("serial")))
            module.serial =
                static_cast<std::uint32_t>(info.value(QStringLiteral("serial")).toInteger());
        module.lastSeenMs = watch.lastSeenMs();
        module.reason = watch.lastReason();
        module.unreachable = watch.unreachableNow();
    }
    m.broker = (config_.broker.host.contains(u':') ? u'[' + config_.broker.host + u']'
                                                   : config_.broker.host) +
               u':' + QString::number(config_.broker.port);
    if (shard_) {
        m.shardIndex = shard_->index;
        m.shardCount = shard_->count;
    }
    if (metricsServer_ && metricsServer_->isListening())
        m.http = metricsServer_->addressText();
    for (const auto& [index, shard] : fleet_)
        m.fleet.push_back(shard);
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
    subscribeFleet();
    mqtt_->start();
    return true;
}

void Gateway::publishModuleList() {
    QStringList names;
    for (const Slot& slot : slots_)
        if (slot.watch)
            names << slot.watch->config().name;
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
    for (const Slot& slot : slots_) {
        if (!slot.watch)
            continue;
        ++modules;
        online += slot.watch->online() ? 1 : 0;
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
    if (metricsServer_ && metricsServer_->isListening())
        info.insert(QStringLiteral("http"), metricsServer_->addressText());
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
        if (!slot.watch)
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
        Slot& slot = slots_[rampAt_++];
        // One added by a reload meanwhile has been started already.
        if (slot.watch && !slot.watch->started()) {
            slot.starting = true;
            ++starting_;
            slot.watch->start();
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

unsigned Gateway::knownItems(const Slot& slot) const {
    unsigned items = Status;
    if (!slot.watch->info().isEmpty())
        items |= Info;
    for (int n = 0; n < protocol::kInputCount; ++n) {
        if (slot.watch->input(n))
            items |= inputBit(n);
        if (slot.watch->inputOptions(n))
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
        if (slots_[static_cast<std::size_t>(i)].watch)
            markDirty(i, DiscoveryConfigs | knownItems(slots_[static_cast<std::size_t>(i)]));
    batching_ = false;
    flush();
}

void Gateway::applyDiscovery(const HomeAssistantConfig& config) {
    if (config == config_.homeAssistant)
        return;
    config_.homeAssistant = config;
    if (discovery_.enabled()) {
        discoveryClears_.addGateway(discovery_);
        for (const Slot& slot : slots_)
            if (slot.watch)
                discoveryClears_.addModule(discovery_, slot.watch->config().name);
    }
    discovery_ = Discovery(config.discoveryPrefix, topics_, allowCommands_);
    if (!discovery_.enabled()) {
        log(QCoreApplication::translate(
            "Gateway", "reload: Home Assistant discovery is off; its configs are emptied"));
        return;
    }
    log(QCoreApplication::translate("Gateway", "reload: Home Assistant discovery under %1")
            .arg(discovery_.prefix()));
    mqtt_->subscribe(discovery_.statusTopic());
    publishGatewayDiscovery();
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].watch)
            markDirty(i, DiscoveryConfigs);
    batching_ = false;
}

void Gateway::markDirty(int index, unsigned items) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (items & DiscoveryConfigs)
        slot.discoverySent = 0; // they go again from the first, as they are now
    slot.dirty |= items;
    if (items & (Status | Info | Inputs))
        stateChanged();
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
    while (!toClear_.empty() && mqtt_->hasRoom()) {
        if (!mqtt_->publish(toClear_.front(), QByteArray(), true))
            break;
        toClear_.pop_front();
    }
    while (!discoveryClears_.empty() && mqtt_->hasRoom()) {
        if (!mqtt_->publish(discoveryClears_.front(), QByteArray(), true))
            break;
        discoveryClears_.pop();
    }
    // Results first, a module at a time in turn.
    while (!resultTurns_.empty()) {
        const int index = resultTurns_.front();
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        if (slot.results.empty()) {
            resultTurns_.pop_front();
            slot.resultsQueued = false;
            continue;
        }
        const Held& result = slot.results.front();
        const qsizetype cost = result.cost();
        if (!mqtt_->hasRoomFor(cost) || !mqtt_->publish(result.topic, result.payload, false))
            return;
        resultBytes_ -= cost;
        --results_;
        slot.results.pop_front();
        resultTurns_.pop_front();
        slot.resultsQueued = !slot.results.empty();
        if (slot.resultsQueued)
            resultTurns_.push_back(index);
    }
    while (!dirtyQueue_.empty() && mqtt_->hasRoom()) {
        Slot& slot = slots_[static_cast<std::size_t>(dirtyQueue_.front())];
        if (slot.watch && !publishItems(slot))
            return;
        slot.queued = false;
        dirtyQueue_.pop_front();
    }
    // Then events, one from each module in turn, within their part of the window.
    while (!eventTurns_.empty() && dirtyQueue_.empty()) {
        const int index = eventTurns_.front();
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        if (slot.events.empty()) { // its module was removed meanwhile
            eventTurns_.pop_front();
            slot.eventsQueued = false;
            continue;
        }
        const Held& event = slot.events.front();
        const qsizetype cost = event.cost();
        if (!mqtt_->hasRoomFor(cost, MqttClient::kWindow - kEventWindow,
                               MqttClient::kWindowBytes - kEventWindowBytes) ||
            !mqtt_->publish(event.topic, event.payload, false))
            break;
        slot.eventBytes -= cost;
        eventBytes_ -= cost;
        slot.events.pop_front();
        eventTurns_.pop_front();
        slot.eventsQueued = !slot.events.empty();
        if (slot.eventsQueued)
            eventTurns_.push_back(index);
    }
    // The gateway's own "offline" goes last, once the modules' and every
    // emptied topic have gone.
    if (leaving() && dirtyQueue_.empty() && toClear_.empty() && mqtt_->isConnected() &&
        !gatewayOfflineSent_ && mqtt_->hasRoom()) {
        gatewayOfflineSent_ = mqtt_->publish(gatewayTopic_, "offline", true);
        if (gatewayOfflineSent_)
            mqtt_->stop(std::max(kLastWordBoundMs, stopBound_.remainingTime()));
    }
}

bool Gateway::publishItems(Slot& slot) {
    const ModuleWatch& watch = *slot.watch;
    // Status last: a subscriber that sees "online" finds the rest already there.
    const auto send = [&](unsigned item, const QString& topic, const QByteArray& payload) {
        if ((slot.dirty & item) == 0)
            return true;
        if (!mqtt_->publish(topic, payload, true))
            return false;
        slot.dirty &= ~item;
        return true;
    };
    // Configs first: Home Assistant reads the values once it knows the entities.
    if (slot.dirty & DiscoveryConfigs) {
        if (discovery_.enabled()) {
            const QJsonObject info = watch.info();
            const bool others = (slot.dirty & DiscoveryOthers) != 0;
            for (; slot.discoverySent < discovery_.moduleConfigCount(others);
                 ++slot.discoverySent) {
                if (!mqtt_->hasRoom())
                    return false;
                const Discovery::Message m = discovery_.moduleConfig(
                    watch.config().name, slot.topic, info, others, slot.discoverySent);
                if (!mqtt_->publish(m.topic, m.payload, true))
                    return false;
            }
            slot.discoveredInfo = info;
        }
        slot.dirty &= ~(DiscoveryConfigs | DiscoveryOthers);
        slot.discoverySent = 0;
    }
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
                watch.online() && !leaving() ? "online" : "offline");
}

void Gateway::publishEvent(int index, const QDateTime& when, protocol::Bytes bytes,
                           const protocol::Packet& packet) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    // An equal share of the queue for each module; one event always fits
    // into an empty share, however small.
    const qsizetype share = kEventQueueBytes / static_cast<qsizetype>(slots_.size());
    if (!mqtt_->isConnected() || leaving() || eventBytes_ >= kEventQueueBytes ||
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
        if (!slot.watch)
            continue;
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
    if (stopping_)
        return;
    if (discovery_.enabled() && topic == discovery_.statusTopic()) {
        // A retained "online" is an old one: it comes when the gateway
        // subscribes. While the broker session changes, the new one sends
        // everything anyway.
        if (!retained && payload == "online" && !leaving())
            rediscover();
        return;
    }
    if (topic == topics_.gatewayModules()) {
        if (retained)
            clearGhosts(payload);
        return;
    }
    if (noteFleet(topic, payload))
        return;
    if (!allowCommands_)
        return;
    const std::optional<CommandTopic> command = commands_.parse(topic);
    if (!command)
        return; // no command, or another gateway's module
    const int index = command->module;
    ModuleWatch& watch = *slots_[static_cast<std::size_t>(index)].watch;
    const QString& resultTopic = command->resultTopic;
    const bool reboot = command->kind == CommandTopic::Kind::Reboot;
    const CommandPayload parsed =
        reboot ? parseRebootPayload(payload) : parseInputConfigPayload(payload);
    if (parsed.verdict == CommandPayload::Verdict::Ignore)
        return; // an emptied retained command: no command, no result
    const QJsonValue id = parsed.id;
    if (!admitCommand(index, resultTopic, resultBody(QString(), id)))
        return;
    if (parsed.verdict == CommandPayload::Verdict::Refuse) {
        publishResult(index, resultTopic, resultBody(parsed.error, id));
        return;
    }
    if (retained) {
        // A retained command would run again each time the gateway starts.
        publishResult(index, resultTopic,
                      resultBody(QStringLiteral("retained commands are not carried out"), id));
        return;
    }
    const auto done = [this, index, resultTopic, id](const link::RequestResult& result) {
        publishResult(index, resultTopic, resultBody(commandError(result), id));
    };
    if (reboot) {
        log(QCoreApplication::translate("Gateway", "%1: reboot asked for on %2")
                .arg(watch.config().name, topic));
        watch.reboot(done);
        return;
    }
    bool numberOk = false;
    const int input = command->inputText.toInt(&numberOk);
    if (!numberOk || input < 0 || input >= protocol::kInputCount ||
        command->inputText != QString::number(input)) {
        publishResult(index, resultTopic,
                      resultBody(QStringLiteral("no input %1: inputs are 0 to %2")
                                     .arg(command->inputText)
                                     .arg(protocol::kInputCount - 1),
                                 id));
        return;
    }
    // What the command leaves out stays as the module last said.
    const auto current = watch.inputOptions(input);
    if ((!parsed.processing || !parsed.duration) && !current) {
        publishResult(index, resultTopic,
                      resultBody(QStringLiteral("input %1's options are not known yet: give "
                                                "both processing and duration")
                                     .arg(input),
                                 id));
        return;
    }
    watch.setInputOptions(input, parsed.processing.value_or(current ? current->processing : false),
                          parsed.duration.value_or(current ? current->duration : 0), done);
}

QString Gateway::fleetFilter(const QString& topic) const {
    return QStringLiteral("%1/gateway/+/%2").arg(config_.broker.prefix, topic);
}

void Gateway::subscribeFleet() {
    if (!shard_)
        return;
    mqtt_->subscribe(fleetFilter(QStringLiteral("info")));
    mqtt_->subscribe(fleetFilter(QStringLiteral("status")));
}

bool Gateway::noteFleet(const QString& topic, const QByteArray& payload) {
    if (!shard_)
        return false;
    // PREFIX/gateway/CLIENT_ID-K/info or …/status of the same client id.
    const QString base =
        QStringLiteral("%1/gateway/%2-").arg(config_.broker.prefix, config_.broker.clientId);
    if (!topic.startsWith(base))
        return false;
    const qsizetype slash = topic.indexOf(u'/', base.size());
    if (slash < 0)
        return false;
    const QStringView number = QStringView(topic).mid(base.size(), slash - base.size());
    const QStringView what = QStringView(topic).mid(slash + 1);
    bool ok = false;
    const int index = number.toInt(&ok);
    if (!ok || index < 1 || index > shard_->count || QString::number(index) != number ||
        index == shard_->index || (what != u"info" && what != u"status"))
        return ok;
    if (payload.isEmpty()) {
        fleet_.erase(index); // emptied: that shard is no more
        stateChanged();
        return true;
    }
    ShardMetrics& shard = fleet_[index];
    shard.index = index;
    if (what == u"status") {
        shard.up = payload == "online";
    } else {
        const QJsonObject info = QJsonDocument::fromJson(payload).object();
        if (info.value(QStringLiteral("of")).toInt() != shard_->count) {
            fleet_.erase(index); // a shard of another split
            stateChanged();
            return true;
        }
        shard.modules = info.value(QStringLiteral("modules")).toInt();
        shard.online = info.value(QStringLiteral("online")).toInt();
        shard.http = info.value(QStringLiteral("http")).toString().left(300);
    }
    stateChanged();
    return true;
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
    if (mqtt_->inFlight() < 2 * MqttClient::kWindow &&
        mqtt_->publish(resultTopic, compact(refusal), false, MqttClient::Window::Ignored)) {
        if (refusalsLost_ > 0) {
            log(QCoreApplication::translate("Gateway",
                                            "%1 refusals of commands could not be published")
                    .arg(refusalsLost_));
            refusalsLost_ = 0;
        }
        return false;
    }
    if (refusalsLost_++ == 0)
        log(QCoreApplication::translate("Gateway",
                                        "could not publish the refusal of a command on %1")
                .arg(resultTopic));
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

void Gateway::reload(const Config& config, std::optional<QByteArray> password) {
    if (stopping_)
        return;
    const BrokerConfig& broker = nextBroker_ ? *nextBroker_ : config_.broker;
    // Without a password file of either, the password from the environment stays.
    const MqttClient& session = nextMqtt_ ? *nextMqtt_ : *mqtt_;
    const bool keepPassword = config.broker.passwordFile.isEmpty() && broker.passwordFile.isEmpty();
    if (keepPassword)
        password = session.password();
    if (!(config.broker == broker) || password != session.password()) {
        const Topics topics = topicsFor(config.broker);
        Config next = config_;
        next.broker = config.broker;
        auto mqtt = std::make_unique<MqttClient>(brokerSettings(next, topics, std::move(password)));
        QString error;
        if (!mqtt->prepare(&error)) {
            log(QCoreApplication::translate("Gateway",
                                            "reload: broker.ca_file: %1; going on as before")
                    .arg(error));
            return;
        }
        nextMqtt_ = std::move(mqtt);
        const bool switching = nextBroker_.has_value();
        nextBroker_ = config.broker;
        if (!switching)
            beginSwitch();
    }
    config_.heartbeatMs = config.heartbeatMs;
    config_.replyTimeoutMs = config.replyTimeoutMs;
    if (!(config.metrics == config_.metrics)) {
        const std::optional<MetricsConfig> before = config_.metrics;
        config_.metrics = config.metrics;
        QString error;
        if (!config_.metrics) {
            metricsServer_.reset();
            log(QCoreApplication::translate("Gateway", "reload: the metrics endpoint is closed"));
        } else if (!listenForMetrics(&error)) {
            config_.metrics =
                metricsServer_ && metricsServer_->isListening() ? before : std::nullopt;
            log(QCoreApplication::translate("Gateway", "reload: metrics.listen: %1; %2")
                    .arg(error, config_.metrics ? QStringLiteral("the old endpoint serves on")
                                                : QStringLiteral("no metrics endpoint")));
        }
    }
    QHash<QString, const ModuleConfig*> wanted;
    for (const ModuleConfig& m : config.modules)
        if (watches(m.name))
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
                freeSlot(i);
                log(QCoreApplication::translate("Gateway", "%1: now at %2:%3")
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
        if (!kept.contains(m.name) && watches(m.name))
            addModule(m);
    config_.modules = config.modules;
    applyDiscovery(config.homeAssistant);
    rebuildCommands();
    if (mqtt_->isConnected() && !leaving())
        publishModuleList();
    gatewayInfoChanged();
    if (shard_)
        log(QCoreApplication::translate("Gateway",
                                        "configuration reloaded: %1 modules, %2 of them in "
                                        "shard %3/%4")
                .arg(config.modules.size())
                .arg(wanted.size())
                .arg(shard_->index)
                .arg(shard_->count));
    else
        log(QCoreApplication::translate("Gateway", "configuration reloaded: %1 modules")
                .arg(config.modules.size()));
    flush();
}

void Gateway::stop() {
    if (stopping_)
        return;
    stopping_ = true;
    startRamp_.stop();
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
    if (!mqtt_->isConnected())
        mqtt_->stop(0);
    flush();
}

void Gateway::beginSwitch() {
    log(QStringLiteral("reload: the broker settings changed: the modules go offline here, "
                       "then a new broker session starts"));
    // What waits was meant for the old topics and the old session.
    dropWaitingEvents();
    stopBound_.start(kStopBoundMs);
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].watch)
            markDirty(i, Status);
    batching_ = false;
    if (!mqtt_->isConnected())
        mqtt_->stop(0);
    planFlush();
}

void Gateway::onBrokerStopped() {
    if (stopping_ || !nextBroker_) {
        finishStopping();
        return;
    }
    completeSwitch();
}

void Gateway::completeSwitch() {
    stopBound_.stop();
    gatewayOfflineSent_ = false;
    if (!toClear_.empty()) {
        log(QCoreApplication::translate(
                "Gateway", "%1 retained topics of removed modules could not be emptied in time")
                .arg(toClear_.size()));
        toClear_.clear();
    }
    // The count of publishes goes on across sessions, as a counter must.
    publishesBefore_ += mqtt_->acknowledgedCount();
    MqttClient* old = mqtt_.release();
    old->disconnect(this);
    old->deleteLater(); // it is still in the middle of saying it stopped
    mqtt_ = std::move(nextMqtt_);
    config_.broker = *nextBroker_;
    nextBroker_.reset();
    topics_ = topicsFor(config_.broker);
    gatewayTopic_ = topics_.gatewayStatus();
    for (Slot& slot : slots_)
        if (slot.watch)
            slot.topic = topics_.module(slot.watch->config().name);
    subscribedDepths_.clear();
    // Home Assistant's configs name the topics and the client id: they go
    // again with the new ones, and those of an old client id are emptied.
    const Discovery before = discovery_;
    discovery_ = Discovery(config_.homeAssistant.discoveryPrefix, topics_, allowCommands_);
    if (before.enabled() && before.gatewayConfigTopics() != discovery_.gatewayConfigTopics()) {
        discoveryClears_.addGateway(before);
        for (const Slot& slot : slots_)
            if (slot.watch)
                discoveryClears_.addModule(before, slot.watch->config().name);
    }
    wireBroker();
    rebuildCommands();
    mqtt_->subscribe(topics_.gatewayModules());
    if (discovery_.enabled())
        mqtt_->subscribe(discovery_.statusTopic());
    fleet_.clear();
    subscribeFleet();
    log(QCoreApplication::translate("Gateway", "reload: now with the broker at %1:%2 under %3")
            .arg(config_.broker.host)
            .arg(config_.broker.port)
            .arg(config_.broker.prefix));
    mqtt_->start();
}

void Gateway::finishStopping() {
    stopBound_.stop();
    emit finished();
}

} // namespace brimal::gateway
