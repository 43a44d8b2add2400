// The publish scheduler: results, retained values as marks and events in
// turn, within the broker's window.

#include "gateway/gateway.h"

#include "gateway/gateway_parts.h"
#include "link/packet_json.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>

namespace brimal::gateway {

// Collects what each module slot has to tell the broker and sends it in order of urgency, as the
// client's window and the pacer allow. Changes become bits in the slot, while results and events
// wait in queues of the slot; turn queues hold the slot indexes, and flags keep an index from
// being queued twice. planFlush() folds many such changes into one flush(), which asks
// mayPublish() before a message and calls published() after it. What does not fit stays where it
// is, and the next flush resumes there. Sent events stay in unacknowledged_ until eventDelivered()
// or takeBackUnacknowledged(), and a journal, when there is one, follows them throughout.
void Gateway::markDirty(int index, unsigned items) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (items & DiscoveryConfigs)
        slot.discoverySent = 0; // they go again from the first, as they are now
    if ((items & Values) && outputsJson(config_.output))
        items |= StateJson;
    // The time of the first unsent change is kept, so the recorded wait is that of the oldest one.
    // 0 means nothing is waiting, hence the floor of 1.
    if (slot.dirtySinceNs == 0 && items != 0)
        slot.dirtySinceNs = std::max<qint64>(1, nowNs());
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

// The flag lets a burst of changes cause a single flush. The queued call runs only after control
// is back in the event loop, so a caller is never in the middle of its own update when flush()
// reads the slots.
void Gateway::planFlush() {
    if (flushPlanned_)
        return;
    flushPlanned_ = true;
    if (modules_.inTurn())
        return; // turnDone flushes
    QMetaObject::invokeMethod(this, &Gateway::flush, Qt::QueuedConnection);
}

void Gateway::flush() {
    // Cleared before anything is sent, so that a planFlush() made during this run schedules
    // another one instead of being swallowed.
    flushPlanned_ = false;
    // One time for the whole flush: a token that comes meanwhile cannot let
    // a later kind of message past an earlier one.
    flushNs_ = nowNs();
    // An empty retained payload makes the broker forget the topic's retained message. A topic
    // leaves the queue only once its publish was taken, so a refused one is tried again by the
    // next flush.
    while (!toClear_.empty() && mayPublish()) {
        if (!mqtt_->publish(toClear_.front(), QByteArray(), true))
            break;
        // A ready time of 0 spends the token but records no waiting time.
        published(0);
        toClear_.pop_front();
    }
    while (toClear_.empty() && !discoveryClears_.empty() && mayPublish()) {
        if (!mqtt_->publish(discoveryClears_.front(), QByteArray(), true))
            break;
        published(0);
        discoveryClears_.pop();
    }
    // The gateway's own configs, once every clear decided before them has gone.
    if (gatewayDiscoveryDirty_ && discoveryClears_.empty() && !leaving()) {
        const QList<Discovery::Message> configs = discovery_.gatewayConfigs();
        while (gatewayDiscoverySent_ < configs.size() && mayPublish()) {
            const Discovery::Message& m = configs[gatewayDiscoverySent_];
            if (!mqtt_->publish(m.topic, m.payload, true))
                break;
            published(0);
            ++gatewayDiscoverySent_;
        }
        // Stays set while configs remain; gatewayDiscoverySent_ remembers where the next flush
        // goes on.
        gatewayDiscoveryDirty_ = gatewayDiscoverySent_ < configs.size();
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
        // A result that cannot go ends the whole flush, not just this loop: a smaller mark or
        // event sent instead would use the room and the token the result waits for.
        if (!mqtt_->hasRoomFor(cost) || !mayPublish() ||
            !mqtt_->publish(result.topic, result.payload, false))
            return;
        published(result.readyNs);
        resultBytes_ -= cost;
        --results_;
        slot.results.pop_front();
        // The module goes to the back after one result. With three results for A and one for B,
        // the order is A, B, A, A.
        resultTurns_.pop_front();
        slot.resultsQueued = !slot.results.empty();
        if (slot.resultsQueued)
            resultTurns_.push_back(index);
    }
    // Marks wait until both clear queues are empty, because a clear sent after a fresh value on
    // the same topic would erase it. A slot that is only partly sent keeps its place at the front,
    // with the bits still to go.
    while (!dirtyQueue_.empty() && toClear_.empty() && discoveryClears_.empty() && mayPublish()) {
        Slot& slot = slots_[static_cast<std::size_t>(dirtyQueue_.front())];
        if (slot.used && !publishItems(slot))
            return;
        slot.queued = false;
        dirtyQueue_.pop_front();
    }
    // Then events, within their part of the window: those parked here of
    // modules watched elsewhere, then one from each module in turn.
    const bool room = dirtyQueue_.empty() && publishParked();
    while (room && !eventTurns_.empty()) {
        const int index = eventTurns_.front();
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        if (slot.events.empty()) { // its module was removed meanwhile
            eventTurns_.pop_front();
            slot.eventsQueued = false;
            continue;
        }
        const HeldEvent& event = slot.events.front();
        const qsizetype cost = eventCost(slot, event);
        // The reserve leaves places for results and marks. The test comes down to fewer than
        // kEventWindow publishes in flight, and at most kEventWindowBytes together with this
        // event; publishes of other kinds count towards both. Failing it ends only the events'
        // loop, so a leaving gateway can still say its last word below.
        if (!mqtt_->hasRoomFor(cost, MqttClient::kWindow - kEventWindow,
                               MqttClient::kWindowBytes - kEventWindowBytes) ||
            !mayPublish())
            break;
        // The payload is a compact JSON object, so cutting its closing brace lets one more member
        // be added without parsing: {"seq":7} becomes {"seq":7,"historical":true}. The held copy
        // stays unflagged, because the event may yet become historical.
        const QByteArray payload =
            event.historical ? event.payload.chopped(1) + R"(,"historical":true})" : event.payload;
        int mid = 0;
        if (!mqtt_->publish(Topics::event(slot.topic), payload, false,
                            MqttClient::Window::Respected, &mid))
            break;
        published(event.readyNs);
        slot.eventBytes -= cost;
        eventBytes_ -= cost;
        // Stored before pop_front(), as `event` refers to the queue's front. The module's name
        // goes along because the slot may belong to another module by the time the broker answers.
        unacknowledged_.insert(mid, {index, modules_.config(index).name, event});
        slot.events.pop_front();
        eventTurns_.pop_front();
        slot.eventsQueued = !slot.events.empty();
        if (slot.eventsQueued)
            eventTurns_.push_back(index);
    }
    // Home Assistant's rediscovery behind everything that changed.
    if (!leaving() && toClear_.empty() && discoveryClears_.empty())
        rediscoverSome();
    // The gateway's own "offline" goes last, once the modules' and every
    // emptied topic have gone, and, before another broker, the results of
    // what was asked on this one.
    if (leaving() && dirtyQueue_.empty() && toClear_.empty() && mqtt_->isConnected() &&
        !gatewayOfflineSent_ &&
        (!nextBroker_ || !switchResultsBound_.isActive() || commandsAsked_.empty()) &&
        mayPublish()) {
        // Set from the publish's own result, so a refused "offline" is tried again by the next
        // flush and an accepted one is not repeated.
        gatewayOfflineSent_ = mqtt_->publish(gatewayTopic_, "offline", true);
        if (gatewayOfflineSent_) {
            published(0);
            // remainingTime() is -1 when the timer is not running, so the maximum also guarantees
            // the last word its own minimum time to be acknowledged.
            mqtt_->stop(std::max(kLastWordBoundMs, stopBound_.remainingTime()));
        }
    }
}

// Sends the slot's marked items in a fixed order and clears each bit only once its message was
// taken. False means that something is left and the slot must stay queued; calling again resumes
// with the remaining bits. True does not always mean that all is sent: a module not heard yet
// keeps its bits but leaves the queue, so a later markDirty() has to bring it back.
bool Gateway::publishItems(Slot& slot) {
    const int index = indexOf(slot);
    const bool topics = outputsTopics(config_.output);
    // Status last: a subscriber that sees "online" finds the rest already there.
    const auto send = [&](unsigned item, const QString& topic, const QByteArray& payload) {
        // An item that is not marked counts as done, so callers can go through all of them without
        // asking first.
        if ((slot.dirty & item) == 0)
            return true;
        if (!mayPublish() || !mqtt_->publish(topic, payload, true))
            return false;
        published(slot.dirtySinceNs);
        slot.dirty &= ~item;
        return true;
    };
    // A module's first attempt is waited for: once it is online (or could
    // not be reached) its config, values and status go together, each once.
    if (!slot.heard && !leaving())
        return true;
    // Configs first: Home Assistant reads the values once it knows the entities.
    const QJsonObject info = modules_.info(index);
    if (slot.dirty & DiscoveryConfigs) {
        if (discovery_.enabled() && !leaving()) {
            const bool others = (slot.dirty & DiscoveryOthers) != 0;
            // The position lives in the slot, so configs cut short by the window or the pace go on
            // with the next one. Marking DiscoveryConfigs again sets it back to 0.
            for (; slot.discoverySent < discovery_.moduleConfigCount(others);
                 ++slot.discoverySent) {
                if (!mayPublish())
                    return false;
                const Discovery::Message m =
                    discovery_.moduleConfig(modules_.config(index).name, slot.topic, info,
                                            slot.labels, others, slot.discoverySent);
                if (!mqtt_->publish(m.topic, m.payload, true))
                    return false;
                published(slot.dirtySinceNs);
            }
            // Noted only after the last config has gone, so a half-sent set does not count as
            // discovered with this info.
            slot.discoveredInfo = info;
        }
        // Cleared also when discovery is off or the gateway is leaving; otherwise the bits would
        // stay pending with nothing to send for them.
        slot.dirty &= ~(DiscoveryConfigs | DiscoveryOthers);
        slot.discoverySent = 0;
    }
    if (!topics) {
        slot.dirty &= ~Values;
    } else {
        if (!send(Info, Topics::info(slot.topic), compact(info)))
            return false;
        for (int n = 0; n < protocol::kInputCount; ++n) {
            if (const auto options = modules_.inputOptions(index, n)) {
                const QJsonObject body{{QStringLiteral("processing"), options->processing},
                                       {QStringLiteral("duration"), options->duration}};
                if (!send(inputConfigBit(n), Topics::inputConfig(slot.topic, n), compact(body)))
                    return false;
            }
            slot.dirty &= ~inputConfigBit(n);
            const auto state = modules_.input(index, n);
            // An input whose state is not known publishes nothing and loses its bit, so its first
            // reading has to mark it again.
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
    }
    if ((slot.dirty & StateJson) && !send(StateJson, Topics::state(slot.topic), stateOf(slot)))
        return false;
    if (!send(Status, Topics::status(slot.topic),
              modules_.online(index) && !leaving() ? "online" : "offline"))
        return false;
    // Reached only when nothing was refused, so the next change starts a new waiting time.
    slot.dirtySinceNs = 0;
    return true;
}

void Gateway::publishEvent(int index, protocol::Bytes bytes, const protocol::Packet& packet) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    // An equal share of the queue for each module; one event always fits
    // into an empty share, however small. While the broker takes events, a
    // module whose share is full sends faster than it can: the newest is
    // dropped (nothing spent on it). While there is no broker, or while what
    // was held back still drains, the oldest goes to make room.
    const qsizetype share = eventQueueBytes_ / static_cast<qsizetype>(slots_.size());
    const bool live = mqtt_->isConnected() && !leaving();
    // Counted before any drop, so a subscriber sees a lost event as a gap in the sequence.
    ++slot.seq;
    if (takeover_)
        reserveSeq(index);
    // The bytes are compared before the new event's cost is added, so the last one taken may
    // overshoot. With a share of 1000 and 900 held, an event of 300 is taken, and the next is
    // dropped at 1200.
    if (live && !slot.events.empty() && !slot.events.back().historical &&
        (slot.eventBytes >= share || eventBytes_ >= eventQueueBytes_)) {
        countDropped(index);
        return;
    }
    const ModuleConfig& m = modules_.config(index);
    QJsonObject json =
        link::packetJson(QDateTime::currentDateTime(), m.host, m.port, bytes, packet);
    json.insert(QStringLiteral("seq"), static_cast<qint64>(slot.seq));
    HeldEvent event{compact(json), slot.seq, false, 0, nowNs()};
    const qsizetype cost = eventCost(slot, event);
    // Held back: no broker session to take it now, or behind this module's
    // events that were. (One that waits a moment for room in the window
    // while the session is up is not.)
    event.historical = !live || (!slot.events.empty() && slot.events.back().historical);
    // Here the new cost is counted in: with a share of 1000 and three events of 300 held, a fourth
    // pushes out one. The loop ends at an empty queue, so an event larger than the share is still
    // taken.
    while (event.historical && !slot.events.empty() &&
           (slot.eventBytes + cost > share || eventBytes_ + cost > eventQueueBytes_))
        dropOldestEvent(index);
    // The module may have nothing left to give up while others fill the common queue; then the new
    // event is the one lost.
    if (eventBytes_ >= eventQueueBytes_) {
        countDropped(index);
        return;
    }
    // Only an event that is kept gets written. The segment returned is what later ties it to the
    // part of the journal that holds it.
    if (journal_) {
        event.segment = journal_->append(m.name, event.seq, event.payload);
        planJournalSync();
    }
    slot.eventBytes += cost;
    eventBytes_ += cost;
    slot.events.push_back(std::move(event));
    if (!slot.eventsQueued) {
        slot.eventsQueued = true;
        eventTurns_.push_back(index);
    }
    // Must follow the queueing above: dropJournalSegment() finds events through eventTurns_, and
    // the segment it drops may hold this very event.
    if (journal_ && journal_->overBound()) {
        // Segments whose events have all gone first, then the oldest of the rest.
        syncJournal();
        while (journal_->overBound())
            dropJournalSegment();
    }
    planFlush();
}

void Gateway::eventGone(int index, const HeldEvent& event) {
    if (!journal_)
        return;
    journal_->gone(modules_.config(index).name, event.seq, event.segment);
    planJournalSync();
}

// A batch that is large enough is written at once. The running timer is not restarted by later
// records, so a steady stream cannot keep putting off the write.
void Gateway::planJournalSync() {
    if (journal_->batchBytes() >= kJournalBatchBytes)
        syncJournal();
    else if (!journalSync_.isActive())
        journalSync_.start(kJournalSyncMs);
}

void Gateway::syncJournal() {
    journalSync_.stop();
    if (!journal_ || !journal_->batchWaiting())
        return;
    if (!journal_->sync())
        journalFailed();
}

// Only the first failure of a row is logged and starts the retry timer; until retryJournal()
// succeeds, further ones return at once.
void Gateway::journalFailed() {
    if (journalFailing_)
        return;
    journalFailing_ = true;
    log(QCoreApplication::translate("Gateway",
                                    "the journal: %1; events wait in memory until it can be "
                                    "written again")
            .arg(journal_->error()),
        Priority::Error);
    journalRetry_.start(journalBackoff_.next());
}

// Writes the journal anew from the events still in memory. Each append gives a new segment, which
// must be stored back into the event, since gone() and dropJournalSegment() go by it.
void Gateway::retryJournal() {
    qsizetype events = 0;
    const bool ok = journal_->rewrite([&] {
        // Those the broker has yet to acknowledge are the oldest, then a
        // module's parked events, then those of its slot.
        std::vector<Unacknowledged*> sent;
        for (Unacknowledged& u : unacknowledged_)
            sent.push_back(&u);
        // Walking the table does not promise sequence order. Pointers are sorted rather than
        // copies, so the new segments land in the held events themselves.
        std::sort(sent.begin(), sent.end(), [](const Unacknowledged* a, const Unacknowledged* b) {
            return a->event.seq < b->event.seq;
        });
        for (Unacknowledged* u : sent) {
            u->event.segment = journal_->append(u->module, u->event.seq, u->event.payload);
            ++events;
        }
        for (auto it = parked_.begin(); it != parked_.end(); ++it)
            for (ParkedEvent& p : it.value()) {
                p.event.segment = journal_->append(it.key(), p.event.seq, p.event.payload);
                ++events;
            }
        for (int index = 0; index < static_cast<int>(slots_.size()); ++index) {
            Slot& slot = slots_[static_cast<std::size_t>(index)];
            if (!slot.used || slot.events.empty())
                continue;
            const QString& name = modules_.config(index).name;
            slot.events.forEach([&](HeldEvent& e) {
                e.segment = journal_->append(name, e.seq, e.payload);
                ++events;
            });
        }
    });
    if (!ok) {
        journalRetry_.start(journalBackoff_.next());
        return;
    }
    journalFailing_ = false;
    journalBackoff_.reset();
    log(QCoreApplication::translate("Gateway", "the journal is written again: %1 waiting events")
            .arg(events));
}

void Gateway::dropJournalSegment() {
    const quint32 oldest = journal_->oldestSegment();
    dropParkedUpTo(oldest);
    // A copy, so that the calls in the loop may change the turn queue without upsetting the
    // iteration.
    const std::deque<int> turns = eventTurns_;
    for (const int index : turns) {
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        // With an oldest segment of 3 and events in segments 2, 3, 3 and 4, the first three are
        // dropped and the last stays.
        while (!slot.events.empty() && slot.events.front().segment <= oldest)
            dropOldestEvent(index);
    }
    journal_->dropOldest();
}

// The queue must not be empty. The journal is told before the pop, while the event still exists,
// and the drop is counted after it, because countDropped() looks at whether the queue is empty.
void Gateway::dropOldestEvent(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    const qsizetype cost = eventCost(slot, slot.events.front());
    eventGone(index, slot.events.front());
    slot.eventBytes -= cost;
    eventBytes_ -= cost;
    slot.events.pop_front();
    countDropped(index);
}

void Gateway::countDropped(int index) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    ++slot.dropped;
    ++eventsEvicted_;
    const qint64 now = nowNs();
    // The count is marked at once only when no events wait and the last mark is old enough.
    // Otherwise the timer brings it later, so a flood of drops does not become a flood of counts.
    if (slot.events.empty() &&
        (slot.droppedMarkedNs == 0 || now - slot.droppedMarkedNs >= kDroppedEveryNs)) {
        slot.droppedMarkedNs = std::max<qint64>(1, now);
        markDirty(index, Dropped);
        return;
    }
    if (!slot.droppedLater) {
        slot.droppedLater = true;
        droppedLater_.push_back(index);
    }
    if (!droppedTimer_.isActive())
        droppedTimer_.start(static_cast<int>(kDroppedEveryNs / 1'000'000));
}

void Gateway::markDroppedLater(bool all) {
    const qint64 now = nowNs();
    std::vector<int> waiting;
    for (const int index : droppedLater_) {
        Slot& slot = slots_[static_cast<std::size_t>(index)];
        if (!slot.used || !slot.droppedLater)
            continue;
        const qint64 since = now - slot.droppedMarkedNs;
        // A module with events still waiting is held back longer, up to kDroppedBehindNs, so its
        // count normally follows them but is not put off for good. `all` overrides both waits.
        if (!all &&
            (since < kDroppedEveryNs || (!slot.events.empty() && since < kDroppedBehindNs))) {
            waiting.push_back(index);
            continue;
        }
        slot.droppedLater = false;
        slot.droppedMarkedNs = std::max<qint64>(1, now);
        markDirty(index, Dropped);
    }
    droppedLater_.swap(waiting);
    if (!droppedLater_.empty() && !droppedTimer_.isActive())
        droppedTimer_.start(static_cast<int>(kDroppedEveryNs / 1'000'000));
}

void Gateway::eventDelivered(int mid) {
    const auto it = unacknowledged_.find(mid);
    // Message ids of publishes that are not events have no entry here and are ignored.
    if (it == unacknowledged_.end())
        return;
    if (journal_) {
        journal_->gone(it->module, it->event.seq, it->event.segment);
        planJournalSync();
    }
    unacknowledged_.erase(it);
}

void Gateway::takeBackUnacknowledged() {
    // Each module's go back before what waits, newest first so that they
    // end up in order. A module let go meanwhile has them parked with the
    // rest of its events if it is still configured, else they are dropped.
    std::vector<Unacknowledged> back;
    back.reserve(static_cast<std::size_t>(unacknowledged_.size()));
    for (auto& u : unacknowledged_)
        back.push_back(std::move(u));
    unacknowledged_.clear();
    QSet<QString> parkedAgain;
    std::sort(back.begin(), back.end(), [](const Unacknowledged& a, const Unacknowledged& b) {
        return a.event.seq > b.event.seq;
    });
    for (Unacknowledged& u : back) {
        u.event.historical = true;
        // A parked one (index -1), or one whose module has left its slot.
        if (u.index < 0 || !slots_[static_cast<std::size_t>(u.index)].used ||
            modules_.config(u.index).name != u.module) {
            if (configured_.contains(u.module)) {
                park(u.module, std::move(u.event));
                parkedAgain.insert(u.module);
            } else if (journal_) {
                journal_->gone(u.module, u.event.seq, u.event.segment);
            }
            continue;
        }
        Slot& slot = slots_[static_cast<std::size_t>(u.index)];
        const qsizetype cost = eventCost(slot, u.event);
        // No share is checked: these events were admitted once already, so taking them back may
        // carry the module past its share.
        slot.eventBytes += cost;
        eventBytes_ += cost;
        // With 8 waiting and 5, 6 and 7 taken back, pushing 7, 6 and 5 to the front gives 5, 6, 7,
        // 8.
        slot.events.push_front(std::move(u.event));
        if (!slot.eventsQueued) {
            slot.eventsQueued = true;
            eventTurns_.push_back(u.index);
        }
    }
    // These were parked newest first, so each list touched is put back into sequence order.
    for (const QString& name : std::as_const(parkedAgain)) {
        auto& events = parked_[name];
        std::stable_sort(
            events.begin(), events.end(),
            [](const ParkedEvent& a, const ParkedEvent& b) { return a.event.seq < b.event.seq; });
    }
}

void Gateway::holdWaitingEvents() {
    for (const int index : eventTurns_)
        slots_[static_cast<std::size_t>(index)].events.forEach(
            [](HeldEvent& event) { event.historical = true; });
}

QJsonObject Gateway::resultObject(const QString& error) {
    QJsonObject result{{QStringLiteral("ok"), error.isEmpty()}};
    if (!error.isEmpty())
        result.insert(QStringLiteral("error"), error);
    return result;
}

// Reserves a place for the command's result before the command runs. Commands under way and
// results waiting count together: two under way and three waiting make five. The place in results_
// is given back when flush() publishes the result.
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
        // The first refusal that gets through again reports how many were lost; of a run of losses
        // only the first is logged on its own.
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

// An admitted command's place passes from under way to waiting, so results_ stays as it is. A
// result without such a place adds one, which keeps the decrement in flush() balanced.
void Gateway::publishResult(int index, const QString& topic, const QJsonObject& result) {
    Slot& slot = slots_[static_cast<std::size_t>(index)];
    if (slot.commandsUnderWay > 0)
        --slot.commandsUnderWay; // its place, taken when it was admitted
    else
        ++results_;
    Held held{topic, compact(result), nowNs()};
    resultBytes_ += held.cost();
    slot.results.push_back(std::move(held));
    if (!slot.resultsQueued) {
        slot.resultsQueued = true;
        resultTurns_.push_back(index);
    }
    planFlush();
}

void Gateway::setPace(int maxRate) {
    pacer_.setRate(maxRate, nowNs());
    // Divided in floating point, so a low rate gives a fraction and not 0, which Pacer would take
    // as unpaced. Rediscovery keeps a rate of its own even when the gateway has none.
    rediscoverPacer_.setRate(maxRate > 0 ? static_cast<double>(maxRate) / kRediscoverShare
                                         : kUnpacedRediscoverRate,
                             nowNs());
    planFlush();
}

// Walks the slots round from rediscoverAt_, a module at a time, and gives way as soon as a changed
// module is queued.
void Gateway::rediscoverSome() {
    while (rediscoverLeft_ > 0 && dirtyQueue_.empty() && mayPublish() &&
           rediscoverPacer_.mayGo(flushNs_)) {
        if (rediscoverAt_ >= slots_.size())
            rediscoverAt_ = 0;
        const int index = static_cast<int>(rediscoverAt_);
        Slot& slot = slots_[rediscoverAt_];
        // Advanced before the module is sent, so one cut short is not visited again; the dirty
        // queue finishes it.
        ++rediscoverAt_;
        --rediscoverLeft_;
        if (!slot.used)
            continue;
        const quint64 before = sentPaced_;
        // The bits are set directly, since markDirty() would queue the slot among the changed ones
        // and plan another flush.
        slot.dirty |=
            DiscoveryConfigs | knownItems(slot) | (outputsJson(config_.output) ? StateJson : 0u);
        slot.discoverySent = 0;
        if (slot.dirtySinceNs == 0)
            slot.dirtySinceNs = flushNs_;
        const bool done = publishItems(slot);
        // The pacer was asked once, but the module may have sent many messages, so each is charged
        // afterwards. At a rate of 5 the burst is 1: a module of 12 messages takes the bucket from
        // 1 to its floor of -1, and the next module waits 0.4 s.
        for (quint64 k = before; k < sentPaced_; ++k)
            rediscoverPacer_.spend(flushNs_);
        if (!done) {
            // The rest of this module goes with the changed ones.
            if (!slot.queued) {
                slot.queued = true;
                dirtyQueue_.push_back(index);
            }
            return;
        }
    }
    if (rediscoverLeft_ == 0 && rediscovering_) {
        rediscovering_ = false;
        if (gatewayAgain_)
            announceGateway();
        gatewayAgain_ = false;
        log(QCoreApplication::translate("Gateway", "Home Assistant's rediscovery is complete"));
    }
    if (rediscoverLeft_ > 0 && !paceTimer_.isActive() && mqtt_->isConnected()) {
        const qint64 wait = rediscoverPacer_.waitNs(flushNs_);
        // A wait of 0 means something other than this pacer stopped the walk, so a timer would not
        // help.
        if (wait > 0)
            paceTimer_.start(static_cast<int>((wait + 999999) / 1000000));
    }
}

QByteArray Gateway::stateOf(const Slot& slot) const {
    const int index = indexOf(slot);
    QJsonArray inputs;
    QJsonArray options;
    for (int n = 0; n < protocol::kInputCount; ++n) {
        const auto state = modules_.input(index, n);
        // An unknown state becomes null instead of being left out, so a position in the array is
        // always the input's number.
        inputs.append(state ? QJsonValue(static_cast<int>(*state)) : QJsonValue());
        const auto o = modules_.inputOptions(index, n);
        options.append(o ? QJsonValue(QJsonObject{{QStringLiteral("processing"), o->processing},
                                                  {QStringLiteral("duration"), o->duration}})
                         : QJsonValue());
    }
    const QJsonObject info = modules_.info(index);
    return compact({{QStringLiteral("inputs"), inputs},
                    {QStringLiteral("options"), options},
                    {QStringLiteral("info"), info.isEmpty() ? QJsonValue() : QJsonValue(info)},
                    {QStringLiteral("dropped"), static_cast<qint64>(slot.dropped)}});
}

// Asks without spending; published() takes the token once the message has gone. No timer is set
// for a full window, as acknowledgements and not time make room there.
bool Gateway::mayPublish() {
    if (!mqtt_->hasRoom())
        return false;
    if (pacer_.mayGo(flushNs_))
        return true;
    // Rounded up to whole milliseconds, so the timer does not aim before the token is there:
    // 1,200,000 ns become 2 ms.
    if (!paceTimer_.isActive())
        paceTimer_.start(static_cast<int>((pacer_.waitNs(flushNs_) + 999999) / 1000000));
    return false;
}

void Gateway::published(qint64 readyNs) {
    pacer_.spend(flushNs_);
    ++sentPaced_;
    if (readyNs <= 0)
        return;
    const qint64 wait = std::max<qint64>(0, nowNs() - readyNs);
    waits_.record(static_cast<double>(wait) / 1e9);
    // Compared in whole milliseconds, so tiny new records do not cause a fresh announcement: after
    // 2.3 ms a wait of 2.9 ms changes nothing, one of 3 ms does.
    if (wait / 1000000 > longestWaitNs_ / 1000000) {
        longestWaitNs_ = wait;
        gatewayInfoChanged();
    }
}

} // namespace brimal::gateway
