// Shards that take over: the modules split among the live shards of a fleet.
#include "gateway/gateway.h"

#include <QCoreApplication>
#include <QSet>

namespace brimal::gateway {

int Gateway::liveWinner(const QString& name) const {
    // The full split's rule (shardOf) over the live shards alone: with all of
    // them live, every module falls where it falls without takeover.
    int best = 0;
    quint64 bestWeight = 0;
    for (const int k : live_) {
        const quint64 weight = shardWeight(name, k);
        if (best == 0 || weight > bestWeight) {
            best = k;
            bestWeight = weight;
        }
    }
    return best;
}

void Gateway::noteLive(int index, bool up) {
    const bool was = live_.count(index) > 0;
    if (was == up)
        return;
    if (up)
        live_.insert(index);
    else
        live_.erase(index);
    if (!knowsLive_)
        return; // the split waits for this shard's own word
    log(QCoreApplication::translate("Gateway", "shard %1/%2 is %3")
            .arg(index)
            .arg(shard_->count)
            .arg(up ? QStringLiteral("online") : QStringLiteral("offline")));
    rebalance();
}

void Gateway::noteOwnStatus(const QByteArray& payload, bool retained) {
    if (!mqtt_->isConnected() || leaving())
        return;
    if (payload != "online") {
        // Its last will from a session the broker has just ended, or another
        // process's word: this shard is here, and says so again.
        log(QCoreApplication::translate("Gateway", "the broker says this shard is offline; "
                                                   "announcing it again"),
            Priority::Warning);
        mqtt_->publish(gatewayTopic_, "online", true, MqttClient::Window::Ignored);
        return;
    }
    // A retained "online" is an earlier session's; this session's comes back
    // unretained, behind every retained status of the others.
    if (retained || knowsLive_)
        return;
    knowsLive_ = true;
    live_.insert(shard_->index);
    QStringList names;
    for (const int k : live_)
        names << QString::number(k);
    log(QCoreApplication::translate("Gateway", "shards live: %1").arg(names.join(u' ')));
    rebalance();
}

void Gateway::rebalance() {
    if (!takeover_ || stopping_)
        return;
    QSet<QString> held;
    int handed = 0;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i) {
        if (!slots_[static_cast<std::size_t>(i)].used)
            continue;
        const QString name = modules_.config(i).name;
        if (watches(name)) {
            held.insert(name);
            continue;
        }
        // Another shard's now: no "offline", nothing emptied, its values are
        // the taker's to publish.
        freeSlot(i);
        ++handed;
    }
    int taken = 0;
    int own = 0;
    for (const ModuleConfig& m : std::as_const(config_.modules)) {
        if (held.contains(m.name) || !watches(m.name))
            continue;
        addModule(m);
        if (holds(*shard_, m.name))
            ++own;
        else
            ++taken;
    }
    if (handed == 0 && taken == 0 && own == 0)
        return;
    modulesTaken_ += static_cast<quint64>(taken);
    modulesHandedBack_ += static_cast<quint64>(handed);
    log(QCoreApplication::translate("Gateway",
                                    "%1 modules watched here: %2 taken from other shards, "
                                    "%3 handed to them")
            .arg(slots_.size() - freeSlots_.size())
            .arg(taken)
            .arg(handed));
    rebuildCommands();
    if (mqtt_->isConnected() && !leaving())
        publishModuleList();
    gatewayInfoChanged();
    flush();
}

void Gateway::releaseAll() {
    if (!takeover_)
        return;
    knowsLive_ = false;
    live_.clear();
    int released = 0;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used) {
            freeSlot(i);
            ++released;
        }
    if (released == 0)
        return;
    // Another shard may take them meanwhile: two watchers of one module would
    // publish each change twice.
    log(QCoreApplication::translate("Gateway", "%1 modules let go until the live shards are "
                                               "known again")
            .arg(released),
        Priority::Warning);
    rebuildCommands();
    stateChanged();
}

void Gateway::replayInto(int index, std::vector<Journal::Event> events) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    for (Journal::Event& e : events) {
        HeldEvent event{std::move(e.payload), e.seq, true, e.segment, nowNs()};
        const qsizetype cost = eventCost(slot, event);
        slot.eventBytes += cost;
        eventBytes_ += cost;
        slot.events.push_back(std::move(event));
        ++eventsReplayed_;
    }
    if (!slot.events.empty() && !slot.eventsQueued) {
        slot.eventsQueued = true;
        eventTurns_.push_back(index);
    }
}

} // namespace brimal::gateway
