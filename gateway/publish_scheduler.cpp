// The publish scheduler: results, retained values as marks and events in
// turn, within the broker's window.

#include "gateway/gateway.h"

#include "gateway/gateway_parts.h"
#include "link/packet_json.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonObject>

#include <algorithm>

namespace brimal::gateway {

void Gateway::markDirty(int index, unsigned items) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (items & DiscoveryConfigs)
        slot.discoverySent = 0; // they go again from the first, as they are now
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
    if (modules_.inTurn())
        return; // turnDone flushes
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
        if (slot.used && !publishItems(slot))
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
    const int index = indexOf(slot);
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
            const QJsonObject info = modules_.info(index);
            const bool others = (slot.dirty & DiscoveryOthers) != 0;
            for (; slot.discoverySent < discovery_.moduleConfigCount(others);
                 ++slot.discoverySent) {
                if (!mqtt_->hasRoom())
                    return false;
                const Discovery::Message m = discovery_.moduleConfig(
                    modules_.config(index).name, slot.topic, info, others, slot.discoverySent);
                if (!mqtt_->publish(m.topic, m.payload, true))
                    return false;
            }
            slot.discoveredInfo = info;
        }
        slot.dirty &= ~(DiscoveryConfigs | DiscoveryOthers);
        slot.discoverySent = 0;
    }
    if ((slot.dirty & Info) && !send(Info, Topics::info(slot.topic), compact(modules_.info(index))))
        return false;
    for (int n = 0; n < protocol::kInputCount; ++n) {
        if (const auto options = modules_.inputOptions(index, n);
            options && (slot.dirty & inputConfigBit(n))) {
            const QJsonObject body{{QStringLiteral("processing"), options->processing},
                                   {QStringLiteral("duration"), options->duration}};
            if (!send(inputConfigBit(n), Topics::inputConfig(slot.topic, n), compact(body)))
                return false;
        }
        slot.dirty &= ~inputConfigBit(n);
        const auto state = modules_.input(index, n);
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
                modules_.online(index) && !leaving() ? "online" : "offline");
}

void Gateway::publishEvent(int index, protocol::Bytes bytes, const protocol::Packet& packet) {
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
    const ModuleConfig& m = modules_.config(index);
    Held event{Topics::event(slot.topic), compact(link::packetJson(QDateTime::currentDateTime(),
                                                                   m.host, m.port, bytes, packet))};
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
        if (!slot.used)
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
                    .arg(refusalsLost_),
                Priority::Warning);
            refusalsLost_ = 0;
        }
        return false;
    }
    if (refusalsLost_++ == 0)
        log(QCoreApplication::translate("Gateway",
                                        "could not publish the refusal of a command on %1")
                .arg(resultTopic),
            Priority::Warning);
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

} // namespace brimal::gateway
