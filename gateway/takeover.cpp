// Shards that take over: the modules split among the live shards of a fleet.
#include "gateway/gateway.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>

#include <vector>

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
    takeGrace_.start(presenceMs());
    QStringList names;
    for (const int k : live_)
        names << QString::number(k);
    log(QCoreApplication::translate("Gateway", "shards live: %1").arg(names.join(u' ')));
    rebalance();
}

void Gateway::startPresence() {
    if (!takeover_)
        return;
    // Each shard is timed from this session's start: what came before it
    // says nothing of who is here now, and no other host's clock counts.
    heard_.clear();
    presenceSweptMs_ = clock_.elapsed();
    presenceTimer_.start(presenceMs());
}

void Gateway::sweepPresence() {
    if (!mqtt_->isConnected() || leaving())
        return;
    const qint64 now = clock_.elapsed();
    const qint64 period = presenceMs();
    if (now - presenceSweptMs_ > 2 * period) {
        // This process was held up (frozen, or its loop busy): what the
        // others said meanwhile may still wait unread, so their time starts
        // again.
        for (auto& entry : heard_)
            entry.second = now;
    }
    presenceSweptMs_ = now;
    mqtt_->publish(gatewayTopic_, "online", false, MqttClient::Window::Ignored);
    std::vector<int> gone;
    for (const int k : live_) {
        if (k == shard_->index)
            continue;
        const auto [at, first] = heard_.try_emplace(k, now);
        if (now - at->second >= kPresenceLapses * period)
            gone.push_back(k);
    }
    for (const int k : gone) {
        log(QCoreApplication::translate("Gateway", "shard %1/%2 has not said it is online for "
                                                   "%3 s: it is taken as gone")
                .arg(k)
                .arg(shard_->count)
                .arg((now - heard_[k]) / 1000),
            Priority::Warning);
        // Its retained word goes too, so that every shard, and this one
        // after a restart, knows at once; a shard that is in fact here
        // says "online" again on seeing it.
        const QString topic =
            QStringLiteral("%1/gateway/%2/status")
                .arg(config_.broker.prefix,
                     shardGatewayId(config_.broker.clientId, Shard{k, shard_->count}));
        mqtt_->publish(topic, "offline", true, MqttClient::Window::Ignored);
        heard_.erase(k);
        noteFleet(topic, "offline", false);
    }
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
        // the taker's to publish. Its last number goes before the list that
        // no longer names it, and what waits of it is published from here.
        publishSeqRecord(i, slots_[static_cast<std::size_t>(i)].seq);
        parkEvents(i);
        freeSlot(i);
        ++handed;
    }
    int taken = 0;
    int own = 0;
    int waiting = 0;
    const bool graceful = takeGrace_.isActive();
    for (const ModuleConfig& m : std::as_const(config_.modules)) {
        if (held.contains(m.name) || !watches(m.name))
            continue;
        // Of a shard not heard on this session: it may come yet, and its
        // modules are taken when the grace ends. One heard and gone since
        // has its modules taken at once.
        if (graceful && !holds(*shard_, m.name) &&
            heard_.count(shardOf(m.name, shard_->count)) == 0)
            continue;
        if (listedElsewhere(m.name)) {
            ++waiting; // taken once that shard's list no longer names it
            continue;
        }
        addModule(m, true);
        if (holds(*shard_, m.name))
            ++own;
        else
            ++taken;
    }
    const bool waitingChanged = waiting != waitingForLists_;
    waitingForLists_ = waiting;
    if (handed == 0 && taken == 0 && own == 0 && !waitingChanged)
        return;
    modulesTaken_ += static_cast<quint64>(taken);
    modulesHandedBack_ += static_cast<quint64>(handed);
    log(QCoreApplication::translate("Gateway",
                                    "%1 modules watched here: %2 taken from other shards, "
                                    "%3 handed to them")
            .arg(slots_.size() - freeSlots_.size())
            .arg(taken)
            .arg(handed) +
        (waiting > 0 ? QCoreApplication::translate(
                           "Gateway", "; %1 wait for the shard that has them to let them go")
                           .arg(waiting)
                     : QString()));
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
    takeGrace_.stop();
    live_.clear();
    rampQueue_.clear();
    waitingForLists_ = 0;
    int released = 0;
    for (int i = 0; i < static_cast<int>(slots_.size()); ++i)
        if (slots_[static_cast<std::size_t>(i)].used) {
            parkEvents(i);
            freeSlot(i);
            ++released;
        }
    if (released == 0)
        return;
    // Another shard may take them meanwhile: two watchers of one module would
    // publish each change twice. What waited of them goes when the broker
    // is back, from here, whoever watches them then.
    log(QCoreApplication::translate("Gateway", "%1 modules let go until the live shards are "
                                               "known again")
            .arg(released),
        Priority::Warning);
    rebuildCommands();
    stateChanged();
}

bool Gateway::listedElsewhere(const QString& name) const {
    for (const auto& [k, names] : listedBy_)
        if (k != shard_->index && live_.count(k) > 0 && names.contains(name))
            return true;
    return false;
}

void Gateway::noteShardList(int index, const QByteArray& payload) {
    QSet<QString> names;
    for (const QJsonValue& v : QJsonDocument::fromJson(payload).array())
        if (v.isString() && configured_.contains(v.toString()))
            names.insert(v.toString());
    QSet<QString>& listed = listedBy_[index];
    if (listed == names)
        return;
    listed = std::move(names);
    if (knowsLive_ && live_.count(index) > 0)
        rebalance();
}

void Gateway::park(const QString& name, HeldEvent event) {
    auto& events = parked_[name];
    const qsizetype cost = topics_.module(name).size() + 6 + event.payload.size() + 128;
    eventBytes_ += cost;
    if (events.empty())
        parkedTurns_.push_back(name);
    events.push_back({std::move(event), cost});
}

void Gateway::parkEvents(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (slot.events.empty())
        return;
    const QString name = modules_.config(index).name;
    eventBytes_ -= slot.eventBytes;
    slot.eventBytes = 0;
    slot.events.forEach([&](HeldEvent& event) {
        event.historical = true;
        park(name, std::move(event));
    });
    slot.events.clear();
    planFlush();
}

void Gateway::unpark(int index) {
    const auto found = parked_.find(modules_.config(index).name);
    if (found == parked_.end())
        return;
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    std::deque<ParkedEvent> events = std::move(*found);
    parked_.erase(found);
    // Before anything the slot holds, in their order: they are older.
    std::vector<HeldEvent> newer;
    slot.events.forEach([&](HeldEvent& e) { newer.push_back(std::move(e)); });
    slot.events.clear();
    for (ParkedEvent& p : events) {
        eventBytes_ -= p.cost;
        const qsizetype cost = eventCost(slot, p.event);
        slot.eventBytes += cost;
        eventBytes_ += cost;
        slot.events.push_back(std::move(p.event));
    }
    for (HeldEvent& e : newer)
        slot.events.push_back(std::move(e));
    if (!slot.events.empty() && !slot.eventsQueued) {
        slot.eventsQueued = true;
        eventTurns_.push_back(index);
    }
}

bool Gateway::publishParked() {
    while (!parkedTurns_.empty()) {
        const QString name = parkedTurns_.front();
        const auto found = parked_.find(name);
        if (found == parked_.end()) { // taken back into its slot
            parkedTurns_.pop_front();
            continue;
        }
        const ParkedEvent& p = found->front();
        if (!mqtt_->hasRoomFor(p.cost, MqttClient::kWindow - kEventWindow,
                               MqttClient::kWindowBytes - kEventWindowBytes) ||
            !mayPublish())
            return false;
        const QByteArray payload = p.event.payload.chopped(1) + R"(,"historical":true})";
        int mid = 0;
        if (!mqtt_->publish(Topics::event(topics_.module(name)), payload, false,
                            MqttClient::Window::Respected, &mid))
            return false;
        published(p.event.readyNs);
        // Like a watched module's, it is gone once the broker has it.
        eventBytes_ -= p.cost;
        unacknowledged_.insert(mid, {-1, name, std::move(found->front().event)});
        found->pop_front();
        parkedTurns_.pop_front();
        if (found->empty())
            parked_.erase(found);
        else
            parkedTurns_.push_back(name);
    }
    return true;
}

void Gateway::dropParkedUpTo(quint32 segment) {
    for (auto it = parked_.begin(); it != parked_.end();) {
        while (!it->empty() && it->front().event.segment <= segment) {
            eventBytes_ -= it->front().cost;
            it->pop_front();
            ++eventsEvicted_;
        }
        it = it->empty() ? parked_.erase(it) : std::next(it);
    }
}

quint64 Gateway::seqToGoOnFrom(const QString& name) const {
    // The journal's, or the last number another shard gave or reserved.
    const quint64 journal = journal_ ? journal_->lastSeqs().value(name) : 0;
    const auto record = seqRecords_.constFind(name);
    const auto own = ownSeqs_.constFind(name);
    if (own != ownSeqs_.cend() && (record == seqRecords_.cend() || *record == own->reserved))
        return std::max(journal, own->given);
    return std::max(journal, record == seqRecords_.cend() ? 0 : *record);
}

void Gateway::reserveSeq(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (!takeover_ || slot.seq + kSeqBlock / 2 < slot.reservedSeq)
        return;
    publishSeqRecord(index, slot.seq + kSeqBlock);
}

void Gateway::publishSeqRecord(int index, quint64 value) {
    if (!mqtt_->isConnected())
        return;
    const QString& name = modules_.config(index).name;
    // Unpaced and past the window: it must reach the broker before the
    // numbers it covers are given.
    if (mqtt_->publish(topics_.seqRecord(name), QByteArray::number(value), true,
                       MqttClient::Window::Ignored)) {
        slots_[static_cast<std::size_t>(index)].reservedSeq = value;
        seqRecords_.insert(name, value);
    }
}

void Gateway::noteSeqRecord(const QString& name, const QByteArray& payload) {
    if (!configured_.contains(name))
        return;
    bool ok = false;
    const quint64 value = payload.toULongLong(&ok);
    if (ok)
        seqRecords_.insert(name, value);
    else if (payload.isEmpty())
        seqRecords_.remove(name);
}

} // namespace brimal::gateway
