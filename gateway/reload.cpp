// Reload: a changed configuration applied, and the switch to another broker.

#include "gateway/gateway.h"

#include "gateway/gateway_parts.h"
#include "gateway/metrics_server.h"

#include <QCoreApplication>
#include <QHash>
#include <QSet>

namespace brimal::gateway {

// Applies a changed configuration to a running gateway and carries it over to another broker
// session when the connection settings differ. reload() takes the rate and session first, then
// metrics, modules, output and discovery, comparing each with config_ so that what is unchanged
// stays undisturbed. A session change is only begun there: beginSwitch() lets the old client say
// goodbye, and onBrokerStopped() leads to completeSwitch(), which puts the client waiting in
// nextMqtt_ in place. Until then nextMqtt_ and nextBroker_ are set together, and topics_ and
// config_.broker still describe the old session.
void Gateway::applyDiscovery(const HomeAssistantConfig& config, Output output) {
    const Discovery::Form form{config.perComponent, outputsJson(output)};
    // The form is compared too, because an output change that alters outputsJson() needs new
    // templates even when the Home Assistant section is the same.
    if (config == config_.homeAssistant && form == discovery_.form())
        return;
    const bool sameTopics = config.discoveryPrefix == config_.homeAssistant.discoveryPrefix &&
                            config.perComponent == config_.homeAssistant.perComponent;
    config_.homeAssistant = config;
    // Another prefix or form: the old configs emptied first. The same topics
    // with other templates: the new configs replace the old.
    if (discovery_.enabled() && !sameTopics) {
        // This must come before discovery_ is replaced below: the topics to empty are worked out
        // from the old prefix and form.
        discoveryClears_.addGateway(discovery_);
        for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
            if (slots_[static_cast<std::size_t>(i)].used)
                discoveryClears_.addModule(discovery_, modules_.config(i).name);
    }
    const bool wasEnabled = discovery_.enabled();
    discovery_ = Discovery(config.discoveryPrefix, topics_, allowCommands_, form);
    if (!discovery_.enabled()) {
        // With discovery off there is no gateway config left to send, so a pending one is dropped.
        gatewayDiscoveryDirty_ = false;
        if (wasEnabled)
            log(QCoreApplication::translate(
                "Gateway", "reload: Home Assistant discovery is off; its configs are emptied"));
        return;
    }
    if (!sameTopics)
        log(QCoreApplication::translate("Gateway", "reload: Home Assistant discovery under %1, %2")
                .arg(discovery_.prefix(), form.perComponent
                                              ? QStringLiteral("a config per entity")
                                              : QStringLiteral("a config per device")));
    mqtt_->subscribe(discovery_.statusTopic());
    publishGatewayDiscovery();
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used)
            markDirty(i, DiscoveryConfigs);
    batching_ = false;
}

void Gateway::reload(const Config& config, std::optional<QByteArray> password) {
    if (stopping_)
        return;
    // While a switch is under way, the new settings are compared with the broker being moved to,
    // not the one being left. Otherwise a second reload with the same file would look like another
    // change.
    const BrokerConfig& broker = nextBroker_ ? *nextBroker_ : config_.broker;
    // Without a password file of either, the password from the environment stays.
    const MqttClient& session = nextMqtt_ ? *nextMqtt_ : *mqtt_;
    const bool keepPassword = config.broker.passwordFile.isEmpty() && broker.passwordFile.isEmpty();
    // Taking the session's own password makes the comparison below equal on that point, so a
    // missing password argument does not start a switch.
    if (keepPassword)
        password = session.password();
    if (config.broker.maxRate != config_.broker.maxRate) {
        config_.broker.maxRate = config.broker.maxRate;
        // completeSwitch() copies nextBroker_ over config_.broker, so without this the earlier
        // rate would come back into the configuration at the end of the switch.
        if (nextBroker_)
            nextBroker_->maxRate = config.broker.maxRate;
        setPace(config.broker.maxRate);
        log(QCoreApplication::translate("Gateway", "reload: at most %1 messages a second")
                .arg(config.broker.maxRate));
    }
    if (!sameSession(config.broker, broker) || password != session.password()) {
        const Topics topics = topicsFor(config.broker);
        Config next = config_;
        next.broker = config.broker;
        // The new client is built and prepared while the old one still serves. If preparing fails,
        // it is dropped and the reload ends here, with modules, output and discovery left as they
        // were.
        auto mqtt = std::make_unique<MqttClient>(
            brokerSettings(next, topics, std::move(password), takeover_ ? shard_->count : 0));
        QString error;
        if (!mqtt->prepare(&error)) {
            log(QCoreApplication::translate("Gateway",
                                            "reload: broker.ca_file: %1; going on as before")
                    .arg(error),
                Priority::Error);
            return;
        }
        // This destroys a client already waiting from an earlier reload. The reference session may
        // point to it, so session must not be read from here on.
        nextMqtt_ = std::move(mqtt);
        const bool switching = nextBroker_.has_value();
        nextBroker_ = config.broker;
        // A second change during a switch just replaces the target; the goodbye to the old broker
        // is already running and is not begun twice.
        if (!switching)
            beginSwitch();
    }
    if (config.takeover != config_.takeover)
        log(QCoreApplication::translate("Gateway",
                                        "reload: fleet.takeover applies at the next start"),
            Priority::Warning);
    // These come after beginSwitch(), which has therefore still used the old reply timeout if a
    // switch began above.
    config_.heartbeatMs = config.heartbeatMs;
    config_.replyTimeoutMs = config.replyTimeoutMs;
    if (config.stateDir != config_.stateDir || config.journalMb != config_.journalMb)
        log(QCoreApplication::translate("Gateway",
                                        "reload: state_dir and journal_mb apply at the next start"),
            Priority::Warning);
    if (!(config.metrics == config_.metrics)) {
        const std::optional<MetricsConfig> before = config_.metrics;
        config_.metrics = config.metrics;
        QString error;
        if (!config_.metrics) {
            metricsServer_.reset();
            log(QCoreApplication::translate("Gateway", "reload: the metrics endpoint is closed"));
        } else if (!listenForMetrics(&error)) {
            // On failure config_.metrics records what really serves: the old endpoint if it still
            // listens, otherwise nothing. Either way it differs from the configuration asked for,
            // so the next reload tries again.
            config_.metrics =
                metricsServer_ && metricsServer_->isListening() ? before : std::nullopt;
            log(QCoreApplication::translate("Gateway", "reload: %1: %2; %3")
                    .arg(metricsListenKey(config), error,
                         config_.metrics ? QStringLiteral("the old endpoint serves on")
                                         : QStringLiteral("no metrics endpoint")),
                Priority::Warning);
        }
    }
    // The pointers lead into config.modules and hold only for this call. Only modules this gateway
    // watches are entered, so one that watches() no longer accepts is removed below like a deleted
    // one.
    QHash<QString, const ModuleConfig*> wanted;
    for (const ModuleConfig& m : config.modules)
        if (watches(m.name))
            wanted.insert(m.name, &m);
    QSet<QString> kept;
    QHash<QString, quint64> movedSeqs; // numbered on at the new address
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!slot.used)
            continue;
        // A copy, because its name is still needed for the log after freeSlot() has given the slot
        // up.
        const ModuleConfig current = modules_.config(i);
        const auto found = wanted.constFind(current.name);
        if (found == wanted.constEnd() || !(*found)->sameAddress(current)) {
            // Gone, or somewhere else: a module at a new address starts afresh.
            const bool moved = found != wanted.constEnd();
            if (moved) {
                // Events and sequence number are taken out before freeSlot(), while the slot still
                // belongs to this module.
                parkEvents(i); // they go on with the module at its new address
                movedSeqs.insert(current.name, slot.seq);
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
        modules_.setTiming(i, timing());
        // Labels appear in the discovery configs, so a change marks those alone and the module
        // keeps its slot.
        if ((*found)->inputs != slot.labels) {
            slot.labels = (*found)->inputs;
            markDirty(i, DiscoveryConfigs);
        }
    }
    // Every configured name goes in, watched here or not, so the records of modules that other
    // shards watch survive the pruning.
    configured_.clear();
    for (const ModuleConfig& m : config.modules)
        configured_.insert(m.name);
    // The fleet's records of names no longer configured are of no use.
    const auto prune = [&](auto& byName) {
        for (auto it = byName.begin(); it != byName.end();)
            it = configured_.contains(it.key()) ? std::next(it) : byName.erase(it);
    };
    prune(seqRecords_);
    prune(ownSeqs_);
    prune(commandRecords_);
    for (const ModuleConfig& m : config.modules)
        if (!kept.contains(m.name) && watches(m.name)) {
            // What was not kept is new or has moved. The slot is looked up by the index
            // addModule() returns, so the reference is taken after the slot exists.
            Slot& slot = slots_[static_cast<std::size_t>(addModule(m))];
            // Numbers must not run backwards after a move: if the old slot had reached 40 and
            // addModule() gave 25, the module goes on from 40. A new module has no entry, which
            // counts as 0.
            slot.seq = std::max(slot.seq, movedSeqs.value(m.name));
        }
    config_.modules = config.modules;
    applyOutput(config.output);
    applyDiscovery(config.homeAssistant, config.output);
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

// Starts the goodbye on the old session and returns; the rest follows in completeSwitch() once the
// client reports that it stopped.
void Gateway::beginSwitch() {
    log(QStringLiteral("reload: the broker settings changed: the modules go offline here, "
                       "then a new broker session starts"));
    // Events waiting go on the new session, under its prefix, held back.
    holdWaitingEvents();
    stopBound_.start(kStopBoundMs);
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used)
            markDirty(i, Status);
    batching_ = false;
    // Without a connection nothing can be said to the old broker, so the client is stopped at
    // once. With one, commands still waiting for a module get the smaller of the reply timeout and
    // the fixed bound.
    if (!mqtt_->isConnected())
        mqtt_->stop(0);
    else if (!commandsAsked_.empty())
        switchResultsBound_.start(std::min(config_.replyTimeoutMs, kSwitchResultsBoundMs));
    planFlush();
}

void Gateway::refuseCommandsAsked() {
    // The list is emptied before results are published, so no command can be answered a second
    // time from it.
    const auto unanswered = std::exchange(commandsAsked_, {});
    for (const auto& [number, command] : unanswered)
        publishResult(command.module, command.resultTopic,
                      resultBody(QStringLiteral("no answer from the module yet when the gateway "
                                                "moved to another broker; it may still carry "
                                                "the command out"),
                                 command.id));
    flush();
}

void Gateway::onBrokerStopped() {
    // A shutdown wins over a pending switch: when both are set, the new session is never started.
    if (stopping_ || !nextBroker_) {
        finishStopping();
        return;
    }
    completeSwitch();
}

void Gateway::completeSwitch() {
    stopBound_.stop();
    switchResultsBound_.stop();
    gatewayOfflineSent_ = false;
    if (!toClear_.empty()) {
        log(QCoreApplication::translate(
                "Gateway", "%1 retained topics of removed modules could not be emptied in time")
                .arg(toClear_.size()),
            Priority::Warning);
        // These topics belong to the old broker and prefix; carried over, they would be emptied on
        // the wrong session.
        toClear_.clear();
    }
    // The count of publishes goes on across sessions, as a counter must.
    publishesBefore_ += mqtt_->acknowledgedCount();
    // Both totals are read before the old client is let go. With 100 counted before and 40
    // acknowledged here, publishesBefore_ becomes 140.
    failoversBefore_ += mqtt_->failovers();
    takeBackUnacknowledged(); // the old session's ids mean nothing to the new one
    MqttClient* old = mqtt_.release();
    // Ownership is released and deletion put off to the event loop, since this runs inside the old
    // client's own signal. Disconnecting first keeps later signals of it from being taken for the
    // new client's.
    old->disconnect(this);
    old->deleteLater(); // it is still in the middle of saying it stopped
    mqtt_ = std::move(nextMqtt_);
    config_.broker = *nextBroker_;
    // With both next members empty again, reload() compares with the live session, and a later
    // stop counts as a shutdown.
    nextBroker_.reset();
    // The order matters: topics_ comes first, as the slot topics and the new discovery are built
    // from it.
    topics_ = topicsFor(config_.broker);
    gatewayTopic_ = topics_.gatewayStatus();
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used)
            slots_[static_cast<std::size_t>(i)].topic = topics_.module(modules_.config(i).name);
    subscribedDepths_.clear();
    // Home Assistant's configs name the topics and the client id: they go
    // again with the new ones, and those of an old client id are emptied.
    const Discovery before = discovery_;
    discovery_ =
        Discovery(config_.homeAssistant.discoveryPrefix, topics_, allowCommands_, discoveryForm());
    if (before.enabled() && before.gatewayConfigTopics() != discovery_.gatewayConfigTopics()) {
        discoveryClears_.addGateway(before);
        for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
            if (slots_[static_cast<std::size_t>(i)].used)
                discoveryClears_.addModule(before, modules_.config(i).name);
    }
    wireBroker();
    rebuildCommands();
    mqtt_->subscribe(topics_.gatewayModules());
    if (discovery_.enabled())
        mqtt_->subscribe(discovery_.statusTopic());
    fleet_.clear();
    releaseAll();
    subscribeFleet();
    log(QCoreApplication::translate("Gateway", "reload: now with the broker at %1:%2 under %3")
            .arg(config_.broker.host)
            .arg(config_.broker.port)
            .arg(config_.broker.prefix));
    // Started last, when signals, topics and subscriptions are in place for whatever the
    // connection brings.
    mqtt_->start();
}

void Gateway::applyOutput(Output output) {
    if (output == config_.output)
        return;
    const Output before = config_.output;
    config_.output = output;
    log(QCoreApplication::translate("Gateway", "reload: output is now %1")
            .arg(output == Output::Topics ? QStringLiteral("topics")
                 : output == Output::Json ? QStringLiteral("json")
                                          : QStringLiteral("both")));
    // What the old form published and the new one does not is emptied.
    batching_ = true;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        const Slot& slot = slots_[static_cast<std::size_t>(i)];
        if (!slot.used)
            continue;
        // From both to JSON, the per-value topics are emptied, but status stays in use and state
        // carries the JSON. From both to topics, only state is emptied, by the next test.
        if (outputsTopics(before) && !outputsTopics(output))
            for (const QString& topic : Topics::retained(slot.topic))
                if (topic != Topics::status(slot.topic) && topic != Topics::state(slot.topic))
                    toClear_.push_back(topic);
        if (outputsJson(before) && !outputsJson(output))
            toClear_.push_back(Topics::state(slot.topic));
        // Known values are marked again so that the new form is filled at once, not when a value
        // next changes.
        markDirty(i, knownItems(slot));
    }
    batching_ = false;
}

} // namespace brimal::gateway
