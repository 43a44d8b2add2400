#include "gateway/gateway.h"

#include "gateway/descriptor_reserve.h"
#include "gateway/gateway_parts.h"
#include "gateway/metrics_server.h"
#include "gateway/module_list.h"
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

QByteArray compact(const QJsonObject& object) {
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

MqttClient::Settings brokerSettings(const Config& config, const Topics& topics,
                                    std::optional<QByteArray> password, int fleetShards) {
    MqttClient::Settings s;
    s.host = config.broker.host;
    s.port = config.broker.port;
    for (const BrokerAddress& standby : config.broker.standbys)
        s.standbys.append({standby.host, standby.port});
    s.clientId = topics.gatewayId();
    s.username = config.broker.username;
    s.password = std::move(password);
    s.caFile = config.broker.caFile;
    s.keepAliveS = config.broker.keepAliveS;
    s.willTopic = topics.gatewayStatus();
    s.willPayload = "offline";
    // Commands are small; the list of names an earlier run served is not.
    s.maxIncomingPayload = Gateway::kMaxCommandPayload;
    s.wholeTopics = {topics.gatewayModules()};
    for (int k = 1; k <= fleetShards; ++k)
        s.wholeTopics << QStringLiteral("%1/gateway/%2/modules")
                             .arg(config.broker.prefix,
                                  shardGatewayId(config.broker.clientId, Shard{k, fleetShards}));
    return s;
}

Gateway::Gateway(Config config, std::optional<QByteArray> password, bool allowCommands,
                 std::optional<Shard> shard, QObject* parent)
    : QObject(parent), config_(std::move(config)), allowCommands_(allowCommands), shard_(shard),
      topics_(topicsFor(config_.broker)),
      mqtt_(std::make_unique<MqttClient>(brokerSettings(
          config_, topics_, std::move(password), shard_ && config_.takeover ? shard_->count : 0))),
      commands_(config_.broker.prefix, {}) {
    gatewayTopic_ = topics_.gatewayStatus();
    wireBroker();
    discovery_ =
        Discovery(config_.homeAssistant.discoveryPrefix, topics_, allowCommands_, discoveryForm());
    clock_.start();
    setPace(config_.broker.maxRate);
    paceTimer_.setSingleShot(true);
    paceTimer_.setTimerType(Qt::PreciseTimer);
    connect(&paceTimer_, &QTimer::timeout, this, &Gateway::flush);

    slots_.reserve(static_cast<std::size_t>(config_.modules.size()));
    // With takeover the modules wait until the live shards are known.
    takeover_ = shard_.has_value() && config_.takeover;
    for (const ModuleConfig& module : std::as_const(config_.modules))
        configured_.insert(module.name);
    for (const ModuleConfig& module : std::as_const(config_.modules))
        if (watches(module.name))
            addModule(module);
    rebuildCommands();
    if (takeover_)
        log(QCoreApplication::translate("Gateway", "shard %1/%2 of %3 modules, as %4; the live "
                                                   "shards share them")
                .arg(shard_->index)
                .arg(shard_->count)
                .arg(config_.modules.size())
                .arg(topics_.gatewayId()));
    else if (shard_)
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
    connect(&presenceTimer_, &QTimer::timeout, this, &Gateway::sweepPresence);
    takeGrace_.setSingleShot(true);
    connect(&takeGrace_, &QTimer::timeout, this, &Gateway::rebalance);
    droppedTimer_.setSingleShot(true);
    connect(&droppedTimer_, &QTimer::timeout, this, [this] { markDroppedLater(false); });
    switchResultsBound_.setSingleShot(true);
    connect(&switchResultsBound_, &QTimer::timeout, this, &Gateway::refuseCommandsAsked);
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
    connect(mqtt, &MqttClient::delivered, this, &Gateway::eventDelivered);
    connect(mqtt, &MqttClient::disconnected, this, [this](const QString& reason) {
        log(QCoreApplication::translate("Gateway", "lost the broker: %1").arg(reason),
            Priority::Warning);
        holdWaitingEvents();
        takeBackUnacknowledged();
        presenceTimer_.stop();
        if (!stopping_)
            releaseAll();
        stateChanged();
    });
    connect(mqtt, &MqttClient::attemptFailed, this, [this](const QString& reason) {
        log(QCoreApplication::translate("Gateway", "cannot reach the broker at %1: %2")
                .arg(mqtt_->address(), reason),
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

int Gateway::addModule(const ModuleConfig& module, bool ramped) {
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
    slot.seq = seqToGoOnFrom(module.name);
    slot.reservedSeq = 0;
    slot.topic = topics_.module(module.name);
    slot.dirty = 0;
    slot.dropped = 0;
    slot.droppedMarkedNs = 0;
    slot.droppedLater = false;
    slot.discoveredInfo = {};
    slot.heard = false;
    slot.labels = module.inputs;
    unpark(index);
    if (takeover_)
        reserveSeq(index);
    if (modulesStarted_ && !stopping_) {
        markDirty(index, DiscoveryConfigs);
        if (ramped) {
            rampQueue_.push_back(index);
            if (!startRamp_.isActive())
                startRamp_.start();
        } else {
            modules_.start(index);
        }
    }
    return index;
}

void Gateway::online(int index) {
    startingDone(index);
    Slot& s = slots_[static_cast<std::size_t>(index)];
    if (!s.heard) {
        s.heard = true;
        s.dirtySinceNs = 0; // its values wait from now
    }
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
    // What is known of it goes now: its status, and its device for Home
    // Assistant as far as it is known.
    Slot& s = slots_[static_cast<std::size_t>(index)];
    if (!s.heard) {
        s.heard = true;
        s.dirtySinceNs = 0;
        markDirty(index, Status);
    }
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
    if (takeover_) { // the fleet's records of it
        toClear_.push_back(topics_.seqRecord(name));
        toClear_.push_back(topics_.commandRecord(name));
    }
    discoveryClears_.addModule(discovery_, name);
    log(QCoreApplication::translate("Gateway", "%1: removed").arg(name));
    freeSlot(index);
}

void Gateway::freeSlot(int index) {
    // Results still waiting carry their own topics and go out all the same.
    startingDone(index);
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    slot.events.forEach([&](const HeldEvent& event) { eventGone(index, event); });
    eventBytes_ -= slot.eventBytes;
    slot.events.clear();
    slot.eventBytes = 0;
    if (takeover_)
        ownSeqs_.insert(modules_.config(index).name, OwnSeq{slot.reservedSeq, slot.seq});
    modules_.remove(index);
    slot.used = false;
    slot.topic.clear();
    slot.dirty = 0;
    slot.dropped = 0;
    slot.seq = 0;
    slot.reservedSeq = 0;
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
            &StatusPage::serves,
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
    m.eventsEvicted = eventsEvicted_;
    m.failovers = failoversBefore_ + mqtt_->failovers();
    m.eventsReplayed = eventsReplayed_;
    m.takeover = takeover_;
    m.modulesTaken = modulesTaken_;
    m.modulesHandedBack = modulesHandedBack_;
    if (journal_) {
        m.journal = true;
        m.journalBytes = static_cast<std::uint64_t>(journal_->bytes());
        m.journalWritable = !journal_->failing();
        // (The wall clock may have been set back since: no age below 0.)
        if (const qint64 oldest = journal_->oldestMs(); oldest > 0)
            m.journalAgeSeconds = static_cast<double>(std::max<qint64>(
                                      0, QDateTime::currentMSecsSinceEpoch() - oldest)) /
                                  1000;
    }
    for (const int index : eventTurns_)
        m.eventsHeld += slots_[static_cast<std::size_t>(index)].events.size();
    for (const auto& events : parked_)
        m.eventsHeld += events.size();
    // Refusals and last words may go past the window: it is full then.
    m.windowUsed = std::min(
        1.0, std::max(static_cast<double>(mqtt_->inFlight()) / MqttClient::kWindow,
                      static_cast<double>(mqtt_->inFlightBytes()) / MqttClient::kWindowBytes));
    m.maxRate = config_.broker.maxRate;
    m.publishWait = waits_;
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
        const ModuleConfig& config = modules_.config(i);
        module.address = config.host.contains(u':') ? u'[' + config.host + u']' : config.host;
        module.address += u':' + QString::number(config.port);
        const QJsonObject info = modules_.info(i);
        module.type = info.value(QStringLiteral("name")).toString();
        module.version = info.value(QStringLiteral("version")).toVariant().toString();
        if (info.contains(QStringLiteral("serial")))
            module.serial =
                static_cast<std::uint32_t>(info.value(QStringLiteral("serial")).toInteger());
        module.lastSeenMs = modules_.lastSeenMs(i);
        module.reason = modules_.lastReason(i);
        module.unreachable = modules_.unreachableNow(i);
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
    openJournal();
    // What an earlier run served arrives (retained) before the new list is published.
    mqtt_->subscribe(topics_.gatewayModules());
    // And how it told Home Assistant of its modules.
    mqtt_->subscribe(topics_.gatewayInfo());
    if (discovery_.enabled())
        mqtt_->subscribe(discovery_.statusTopic());
    subscribeFleet();
    mqtt_->start();
    // Events are held until there is a session and values are marks sent at
    // each one, so the modules are watched whether or not the broker answers.
    // A shard that takes over knows its modules only from the broker.
    if (!takeover_)
        startModules();
    return true;
}

void Gateway::startModules() {
    if (modulesStarted_ || stopping_)
        return;
    modulesStarted_ = true;
    rampAt_ = 0;
    startSomeModules();
}

void Gateway::openJournal() {
    if (config_.stateDir.isEmpty())
        return;
    // Shards share one configuration: each keeps its journal in a folder
    // named as systemd's template names its instance ("K-N").
    const QString dir =
        shard_ ? config_.stateDir + QStringLiteral("/%1-%2").arg(shard_->index).arg(shard_->count)
               : config_.stateDir;
    journal_ = std::make_unique<Journal>();
    const qint64 bound = qint64{config_.journalMb} * 1024 * 1024;
    QString error;
    const bool opened = journal_->open(dir, bound, &error);
    for (const QString& warning : journal_->warnings())
        log(QStringLiteral("state_dir: %1").arg(warning), Priority::Warning);
    journalRetry_.setSingleShot(true);
    connect(&journalRetry_, &QTimer::timeout, this, &Gateway::retryJournal);
    eventQueueBytes_ = static_cast<qsizetype>(bound);
    journalSync_.setSingleShot(true);
    connect(&journalSync_, &QTimer::timeout, this, &Gateway::syncJournal);
    QHash<QString, int> byName;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used) {
            const QString& name = modules_.config(i).name;
            byName.insert(name, i);
            slots_[static_cast<std::size_t>(i)].seq = journal_->lastSeqs().value(name);
        }
    // What an earlier run could not publish goes first, held back.
    quint64 others = 0;
    for (Journal::Event& e : journal_->takeReplayed()) {
        const auto it = byName.constFind(e.module);
        if (it == byName.cend() && takeover_ && configured_.contains(e.module)) {
            // Published by this shard all the same, or by the slot of that
            // module if it falls here.
            ++eventsReplayed_;
            park(e.module, HeldEvent{std::move(e.payload), e.seq, true, e.segment, nowNs()});
            continue;
        }
        if (it == byName.cend()) {
            journal_->gone(e.module, e.seq, e.segment); // no longer this gateway's
            ++others;
            continue;
        }
        const int index = it.value();
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        HeldEvent event{std::move(e.payload), e.seq, true, e.segment, nowNs()};
        const qsizetype cost = eventCost(slot, event);
        slot.eventBytes += cost;
        eventBytes_ += cost;
        slot.events.push_back(std::move(event));
        if (!slot.eventsQueued) {
            slot.eventsQueued = true;
            eventTurns_.push_back(index);
        }
        ++eventsReplayed_;
    }
    if (opened || eventsReplayed_ > 0)
        log(QCoreApplication::translate("Gateway", "journal in %1: %2 events to publish")
                .arg(dir)
                .arg(eventsReplayed_));
    if (others > 0)
        log(QCoreApplication::translate("Gateway",
                                        "journal: %1 events of modules not watched here dropped")
                .arg(others),
            Priority::Warning);
    // A journal left larger than its bound (journal_mb lowered since) keeps it
    // from the start: its oldest go, counted.
    const quint64 evictedBefore = eventsEvicted_;
    for (auto it = journal_->droppedAtOpen().cbegin(); it != journal_->droppedAtOpen().cend();
         ++it) {
        eventsEvicted_ += it.value();
        if (const auto found = byName.constFind(it.key()); found != byName.cend()) {
            slots_[static_cast<std::size_t>(found.value())].dropped += it.value();
            markDirty(found.value(), Dropped);
        }
    }
    while (journal_->overBound())
        dropJournalSegment();
    if (eventsEvicted_ > evictedBefore)
        log(QCoreApplication::translate("Gateway",
                                        "journal: larger than journal_mb, its %1 oldest events "
                                        "dropped")
                .arg(eventsEvicted_ - evictedBefore),
            Priority::Warning);
    if (opened)
        syncJournal();
    else
        journalFailed();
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
    stateChanged(); // a module came, went or changed its status; or a reload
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
    QJsonObject info{
        {QStringLiteral("version"), QStringLiteral(BRIMAL_VERSION)},
        {QStringLiteral("started"), started_},
        {QStringLiteral("modules"), modules},
        {QStringLiteral("online"), online},
        {QStringLiteral("allow_commands"), allowCommands_},
        {QStringLiteral("discovery"), discovery_.enabled()},
        {QStringLiteral("output"), config_.output == Output::Topics ? QStringLiteral("topics")
                                   : config_.output == Output::Json ? QStringLiteral("json")
                                                                    : QStringLiteral("both")},
        {QStringLiteral("max_rate"), config_.broker.maxRate},
        {QStringLiteral("publish_wait_ms"), longestWaitNs_ / 1000000},
        {QStringLiteral("broker"), mqtt_->address()}};
    if (discovery_.enabled())
        info.insert(QStringLiteral("discovery_form"), config_.homeAssistant.perComponent
                                                          ? QStringLiteral("per_component")
                                                          : QStringLiteral("device"));
    if (shard_) {
        info.insert(QStringLiteral("shard"), shard_->index);
        info.insert(QStringLiteral("of"), shard_->count);
    }
    if (takeover_) {
        QJsonArray live;
        for (const int k : live_)
            live.append(k);
        info.insert(QStringLiteral("live"), live);
    }
    if (metricsServer_ && metricsServer_->isListening())
        info.insert(QStringLiteral("http"), metricsServer_->addressText());
    mqtt_->publish(topics_.gatewayInfo(), compact(info), true, MqttClient::Window::Ignored);
    // A wait that was said is followed by the next one, down to none.
    infoChanged_ = longestWaitNs_ >= 1000000;
    longestWaitNs_ = 0;
    infoTimer_.start(kInfoIntervalMs);
}

void Gateway::onBrokerConnected() {
    log(QCoreApplication::translate("Gateway", "connected to the broker at %1")
            .arg(mqtt_->address()));
    mqtt_->publish(gatewayTopic_, leaving() ? "offline" : "online", true);
    startPresence();
    publishModuleList();
    publishGatewayInfo();
    publishGatewayDiscovery();
    rediscoverLeft_ = 0; // everything goes anyway
    rediscovering_ = false;
    gatewayAgain_ = false;
    const bool first = !hadSession_;
    hadSession_ = true;
    // A new session: the broker may have lost everything, so it all goes again.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!slot.used)
            continue;
        // A count left by an earlier run is emptied at the first session, and
        // so are the command entities of a run that offered them.
        const unsigned earlierRun =
            first ? (outputsTopics(config_.output) ? Dropped : 0u) | DiscoveryOthers : 0u;
        markDirty(i, knownItems(slot) | DiscoveryConfigs | earlierRun);
    }
    batching_ = false;
    startModules();
    flush();
}

void Gateway::startSomeModules() {
    int started = 0;
    // The first start's modules in their order, then those added since.
    const auto take = [&](int index) {
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        // One added by a reload meanwhile has been started already.
        if (!slot.used || modules_.started(index))
            return;
        slot.starting = true;
        ++starting_;
        rampHeld_.push_back({index, io::ClientPool::now() + kRampHoldNs});
        if (!rampHold_.isActive())
            rampHold_.start(kRampHoldNs / 1'000'000);
        modules_.start(index);
        ++started;
    };
    while (rampAt_ < slots_.size() && started < kStartBatch && starting_ < kMaxStarting &&
           !stopping_)
        take(static_cast<int>(rampAt_++));
    while (!rampQueue_.empty() && rampAt_ >= slots_.size() && started < kStartBatch &&
           starting_ < kMaxStarting && !stopping_) {
        const int index = rampQueue_.front();
        rampQueue_.pop_front();
        take(index);
    }
    // Full: the next batch goes once some of these are through.
    if (rampWaiting() && starting_ < kMaxStarting && !stopping_)
        startRamp_.start();
}

void Gateway::startingDone(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (!slot.starting)
        return;
    slot.starting = false;
    --starting_;
    if (rampWaiting() && !stopping_ && !startRamp_.isActive())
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
    gatewayDiscoveryDirty_ = discovery_.enabled();
    gatewayDiscoverySent_ = 0;
    planFlush();
}

void Gateway::rediscover() {
    // The modules in a pass that another birth meanwhile lengthens rather
    // than starts again; the gateway's own word at once, and once more at
    // the end of a pass that births lengthened.
    if (rediscovering_) {
        gatewayAgain_ = true;
    } else {
        log(QCoreApplication::translate(
            "Gateway", "Home Assistant has started: every config and value goes again"));
        rediscovering_ = true;
        announceGateway();
    }
    rediscoverLeft_ = slots_.size();
    planFlush();
}

void Gateway::announceGateway() {
    publishGatewayDiscovery();
    mqtt_->publish(gatewayTopic_, "online", true, MqttClient::Window::Ignored);
    gatewayInfoChanged();
}

void Gateway::clearEarlierForm(const QByteArray& earlierInfo) {
    const QJsonObject info = QJsonDocument::fromJson(earlierInfo).object();
    if (!discovery_.enabled() || info.value(QStringLiteral("discovery")) != true)
        return;
    // A gateway of 0.1.0 says no form: it sent a config per entity, under
    // node ids that put "brimal-" before every client id.
    const QJsonValue said = info.value(QStringLiteral("discovery_form"));
    DiscoveryForm earlier;
    earlier.perComponent = said.isUndefined() || said == QStringLiteral("per_component");
    earlier.earlierIds = said.isUndefined();
    const Discovery before(discovery_.prefix(), topics_, allowCommands_, earlier);
    if (before.gatewayConfigTopics() == discovery_.gatewayConfigTopics())
        return; // the same configs, at the same topics
    log(QCoreApplication::translate("Gateway",
                                    "Home Assistant's configs of the earlier run are emptied: "
                                    "they were %1")
            .arg(earlier.perComponent ? QStringLiteral("one per entity")
                                      : QStringLiteral("one per device")));
    discoveryClears_.addGateway(before);
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used) {
            discoveryClears_.addModule(before, modules_.config(i).name);
            // Whatever went before the clears goes again after them.
            if (!slots_[static_cast<std::size_t>(i)].discoveredInfo.isEmpty())
                markDirty(i, DiscoveryConfigs);
        }
    publishGatewayDiscovery();
}

void Gateway::clearGhosts(const QByteArray& previousList) {
    // Every configured name, whichever shard watches it: a name the earlier
    // run served that is configured still has moved to another shard of the
    // fleet, whose values must stay.
    QSet<QString> current;
    for (const ModuleConfig& module : std::as_const(config_.modules))
        current.insert(module.name);
    const EarlierModules earlier =
        readEarlierModules(previousList, topics_.gatewayModules(), current);
    for (const QString& line : earlier.lines)
        log(line);
    for (const QString& name : earlier.gone) {
        log(QCoreApplication::translate("Gateway",
                                        "%1: no longer configured; its retained topics are emptied")
                .arg(name));
        for (const QString& topic : Topics::retained(topics_.module(name)))
            toClear_.push_back(topic);
        discoveryClears_.addModule(discovery_, name);
    }
    flush();
}

void Gateway::stop() {
    if (stopping_)
        return;
    stopping_ = true;
    startRamp_.stop();
    rampHold_.stop();
    droppedTimer_.stop();
    markDroppedLater(true); // the counts as they stand go with the last word
    log(QStringLiteral("stopping"));
    stopBound_.start(kStopBoundMs);
    // With takeover and other shards live, the modules go to them as they
    // would from a shard that died: no "offline", the gateway's own last.
    const bool handOver = takeover_ && knowsLive_ && live_.size() > 1;
    if (handOver)
        log(QStringLiteral("the modules are left to the live shards"));
    // Every module's "offline" is queued before any is sent, so that the
    // gateway's own comes after all of them.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        if (!slots_[static_cast<std::size_t>(i)].used)
            continue;
        if (handOver) {
            // Its last number for the taker; what waits stays in the journal.
            publishSeqRecord(i, slots_[static_cast<std::size_t>(i)].seq);
            parkEvents(i);
            freeSlot(i);
            continue;
        }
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
    syncJournal(); // what waits is published at the next start
    emit finished();
}

} // namespace brimal::gateway
