#pragma once

#include "gateway/commands.h"
#include "gateway/config.h"
#include "gateway/discovery.h"
#include "gateway/journal.h"
#include "gateway/log.h"
#include "gateway/metrics.h"
#include "gateway/module_pool.h"
#include "gateway/mqtt_client.h"
#include "gateway/pacing.h"
#include "gateway/shard.h"
#include "gateway/topics.h"

#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QSet>
#include <QTimer>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace brimal::gateway {

class MetricsServer;
class StatusPage;

// Watches every configured module and publishes what it knows of them on the
// broker, under PREFIX/MODULE/…: status, info, input/N and input/N/config
// (retained, the latest value always), event (each packet, not retained) and
// dropped (events that could not be sent, retained, only when there were
// any), plus its own PREFIX/gateway/CLIENT_ID/status with a last will of
// "offline" and PREFIX/gateway/CLIENT_ID/modules, the names it serves.
//
// Modules are connected at the start, whether or not the broker answers:
// what they say before the first session waits like anything else it cannot
// publish yet. Only shards that take over wait for the broker, which alone
// tells them the live shards.
//
// What goes out, in this order, as the broker's window has room:
// - command results, a module at a time in turn; each command gets exactly
//   one, waiting in its module's queue (at most kModuleResults commands under
//   way or waiting per module, kResults in all); a command that finds the
//   queue full is refused at once with a result saying so;
// - retained values, never queued: each module holds which of them changed
//   since they were last sent, so a flooding module or a slow broker costs no
//   memory, and the last value of each always arrives (after the broker comes
//   back every retained value is sent again);
// - events, taken from the modules in turn, one at a time, within their part
//   of the window. Each module may keep an equal share of kEventQueueBytes
//   waiting; an event that finds its module's share or the whole taken, or no
//   broker, is counted as dropped. One module's flood therefore delays no
//   other module's values, and what the gateway holds for publishing stays
//   within the window (MqttClient::kWindowBytes), kEventQueueBytes and the
//   results' queues: about 4 MB in all, whatever the modules send.
//
// Everything that waits for the window also waits for the pace
// (broker.max_rate, a token bucket of a tenth of a second's burst), so that
// the broker's queue for a subscriber as slow as Home Assistant's does not
// overflow; the gateway's own few words (its status, info and list of
// modules, refusals) go unpaced.
//
// With `output` "json" or "both", a module's info, inputs, options and
// dropped count go as one retained PREFIX/MODULE/state object as well as (or
// instead of) a topic each; status stays its own topic.
//
// With Home Assistant's discovery on, each module's config goes out like its
// retained values (a mark per module, sent as the window has room, before
// the module's values) once its info is known (or its first attempt has
// failed), again when its info or its inputs' labels change and when Home
// Assistant says it has started; a module that goes has it emptied. Configs
// to empty go before any config decided after them. Home Assistant's births
// coalesce: one pass over the modules at a time, at half the pace, resumed
// for a full round when another birth comes, behind every changed value.
//
// `reload` applies a changed configuration: modules added start, removed ones
// stop and their retained topics are emptied, moved ones reconnect, and the
// rest are left alone. Names that an earlier run served and that are no
// longer configured are emptied too (from the retained list of names). A
// changed broker section (or password) ends the broker session as a stop
// would, every module and the gateway published offline under the old
// prefix, and starts a new one, where everything is published afresh; the
// modules' connections are not touched.
// A changed metrics section moves the metrics endpoint; where it cannot listen
// at the new address, the old endpoint (if any) serves on.
//
// As shard K of a fleet (shard.h) it watches only the configured modules
// that fall to K, its client id and its own topics are CLIENT_ID-K, and its
// info names the shard. The modules keep their topics and their Home
// Assistant ids whichever shard watches them. Names in its earlier list that
// are still configured are another shard's now and are left alone: only
// names in no shard are emptied. A reload applies the same shard to the new
// file.
class Gateway : public QObject, private ModulePool::Listener {
    Q_OBJECT
public:
    // Publishes at most this many events at once, of at most this many bytes,
    // leaving the rest of the window to results and retained values.
    static constexpr int kEventWindow = MqttClient::kWindow * 3 / 4;
    static constexpr qsizetype kEventWindowBytes = MqttClient::kWindowBytes * 3 / 4;
    static constexpr qsizetype kEventQueueBytes = 1024 * 1024;
    static constexpr int kModuleResults = 256;
    static constexpr int kResults = 4096;
    // A command payload longer than this is refused unread.
    static constexpr qsizetype kMaxCommandPayload = kMaxCommandBytes;
    static constexpr int kStopBoundMs = 5000;
    static constexpr int kLastWordBoundMs = 1000;
    // The gateway's own info changes at most this often.
    static constexpr int kInfoIntervalMs = 1000;
    // Home Assistant's rediscovery takes at most this part of the pace (or,
    // unpaced, this many messages a second).
    static constexpr int kRediscoverShare = 2;
    static constexpr double kUnpacedRediscoverRate = 5000;

    Gateway(Config config, std::optional<QByteArray> password, bool allowCommands,
            std::optional<Shard> shard = {}, QObject* parent = nullptr);
    ~Gateway() override;

    // False with one line when the broker settings cannot be used.
    bool start(QString* error);
    // Opens the metrics endpoint when the configuration asks for one; false
    // with one line when it cannot listen.
    bool listenForMetrics(QString* error);
    // What a scrape of the metrics endpoint reports, modules by name; the
    // status page reads the same.
    [[nodiscard]] GatewayMetrics metrics() const;
    // Called whenever what metrics() says of a module's status, info or
    // inputs may have changed, a module came or went, the broker session
    // went up or down, or another shard's info changed: the status page's cue
    // to read metrics() again. Cheap to call often.
    void setStateChangedHook(std::function<void()> hook) { stateChanged_ = std::move(hook); }
    // Publishes every module and the gateway offline, then closes everything
    // in good order; `finished` follows.
    void stop();
    // Applies `config`. `password` is the one read for it from its
    // password_file; without a password_file the password the gateway started
    // with (from the environment) stays, if it had no password_file either.
    void reload(const Config& config, std::optional<QByteArray> password = {});

    // How the last reading of the configuration went, for the metrics: a
    // good one is the time it was taken, a bad one leaves that as it was.
    void recordReload(bool successful, double secondsSinceEpoch) {
        reload_.lastSuccessful = successful;
        if (successful)
            reload_.lastSuccessSeconds = secondsSinceEpoch;
    }

    // Bytes held for publishing: in the broker's window, and waiting.
    [[nodiscard]] qsizetype heldBytes() const {
        return mqtt_->inFlightBytes() + eventBytes_ + resultBytes_;
    }

signals:
    void finished();

private:
    enum Item : unsigned {
        Status = 1u << 0,
        Info = 1u << 1,
        Dropped = 1u << 2,
        Inputs = ((1u << protocol::kInputCount) - 1) << 3, // a bit for each input
        InputConfigs = Inputs << protocol::kInputCount,    // and for each one's options
        DiscoveryConfigs = InputConfigs << protocol::kInputCount,
        DiscoveryOthers = DiscoveryConfigs << 1,         // with them, empty the ones not offered
        StateJson = DiscoveryOthers << 1,                // PREFIX/MODULE/state
        Values = Info | Dropped | Inputs | InputConfigs, // what the state object holds
    };
    struct Held {
        QString topic;
        QByteArray payload;
        qint64 readyNs = 0; // on clock_
        [[nodiscard]] qsizetype cost() const { return MqttClient::cost(topic, payload); }
    };
    // A queue that holds no memory while empty, as most modules' are (an
    // empty std::deque keeps a block of its own).
    template <class T> class SparseQueue {
    public:
        [[nodiscard]] bool empty() const { return !q_ || q_->empty(); }
        [[nodiscard]] std::size_t size() const { return q_ ? q_->size() : 0; }
        [[nodiscard]] const T& front() const { return q_->front(); }
        void push_back(T value) {
            if (!q_)
                q_ = std::make_unique<std::deque<T>>();
            q_->push_back(std::move(value));
        }
        void push_front(T value) {
            if (!q_)
                q_ = std::make_unique<std::deque<T>>();
            q_->push_front(std::move(value));
        }
        void pop_front() {
            q_->pop_front();
            if (q_->empty())
                q_.reset();
        }
        void clear() { q_.reset(); }
        [[nodiscard]] T& back() { return q_->back(); }
        template <class F> void forEach(F f) {
            if (q_)
                for (T& value : *q_)
                    f(value);
        }

    private:
        std::unique_ptr<std::deque<T>> q_;
    };
    // An event waiting for the broker: its payload as it goes out, less the
    // mark of having been held back, which is added when it goes.
    struct HeldEvent {
        QByteArray payload;
        quint64 seq = 0;
        bool historical = false; // could not go when it came
        quint32 segment = 0;     // of the journal, when there is one
        qint64 readyNs = 0;      // on clock_
    };
    struct Slot {
        bool used = false; // false: a free slot
        QString topic;     // PREFIX/MODULE
        unsigned dirty = 0;
        bool queued = false;
        quint64 dropped = 0;
        qint64 droppedMarkedNs = 0; // on clock_, when its count was last marked
        bool droppedLater = false;  // in droppedLater_: a count waits to be marked
        SparseQueue<HeldEvent> events;
        qsizetype eventBytes = 0;
        quint64 seq = 0;           // of the module's last event
        quint64 reservedSeq = 0;   // with takeover: the numbers up to it are this shard's
        bool eventsQueued = false; // in eventTurns_
        SparseQueue<Held> results;
        int commandsUnderWay = 0;   // admitted, their results not yet made
        bool resultsQueued = false; // in resultTurns_
        int discoverySent = 0;      // of the configs under way
        QJsonObject discoveredInfo; // the module's info in its configs
        bool starting = false;      // counted in starting_
        bool heard = false;         // its first attempt has ended: online, or failed
        qint64 dirtySinceNs = 0;    // on clock_, of the oldest mark not yet sent
        InputLabels labels{};
    };

    [[nodiscard]] static unsigned inputBit(int n) { return 1u << (3 + n); }
    [[nodiscard]] static unsigned inputConfigBit(int n) {
        return 1u << (3 + protocol::kInputCount + n);
    }

    [[nodiscard]] ModulePool::Timing timing() const;
    [[nodiscard]] int indexOf(const Slot& slot) const {
        return static_cast<int>(&slot - slots_.data());
    }
    // What the modules say (ModulePool::Listener).
    void online(int index) override;
    void offline(int index, const QString& reason) override;
    void unreachable(int index, const QString& reason) override;
    void inputChanged(int index, int input) override;
    void optionsChanged(int index, int input) override;
    void infoChanged(int index) override;
    void packet(int index, protocol::Bytes bytes, const protocol::Packet& packet) override;
    void turnDone() override;
    // Whether the module `name` is this gateway's to watch: every one, or its
    // shard's; with takeover, its shard's among the live ones, and none until
    // those are known.
    [[nodiscard]] bool watches(const QString& name) const {
        if (!shard_)
            return true;
        if (!takeover_)
            return holds(*shard_, name);
        return knowsLive_ && liveWinner(name) == shard_->index;
    }
    [[nodiscard]] Topics topicsFor(const BrokerConfig& broker) const;
    // Makes `mqtt_` the session with the broker of `config_`.
    void wireBroker();
    void onBrokerConnected();
    void onBrokerStopped();
    // A reload changed the broker section: the old session ends as a stop's
    // would, the modules published offline...
    void beginSwitch();
    // ...and once it has ended, the new one starts.
    void completeSwitch();
    // Ending the broker session, for good or for a new one.
    [[nodiscard]] bool leaving() const { return stopping_ || nextBroker_.has_value(); }
    // A slot for `module`, its place in the module pool taken (started when
    // modules are: at once, or `ramped` through the start's ramp).
    // Its index.
    int addModule(const ModuleConfig& module, bool ramped = false);
    // Stops the module in `index` for good and empties its retained topics.
    void removeModule(int index);
    // The slot of a module that went: free for the next one. Its waiting
    // events go with it, unless parked first (parkEvents).
    void freeSlot(int index);
    void rebuildCommands();
    void publishModuleList();
    // The gateway's own info now if it changed and may go, else at its next turn.
    void gatewayInfoChanged();
    void publishGatewayInfo();
    // The retained values of a module that are known, to send again.
    [[nodiscard]] unsigned knownItems(const Slot& slot) const;
    void setPace(int maxRate);
    // The gateway's own configs, sent in turn after every clear decided before.
    void publishGatewayDiscovery();
    [[nodiscard]] Discovery::Form discoveryForm() const {
        return {config_.homeAssistant.perComponent, outputsJson(config_.output)};
    }
    // Every config again, then every retained value: Home Assistant has started.
    void rediscover();
    // The gateway's configs, its status and info again.
    void announceGateway();
    // The rediscovery under way, as far as the pace and the window let it.
    void rediscoverSome();
    // Applies a changed discovery section or output: what went under the old
    // prefix or form is emptied, and everything goes under the new one.
    void applyDiscovery(const HomeAssistantConfig& config, Output output);
    void applyOutput(Output output);
    [[nodiscard]] QByteArray stateOf(const Slot& slot) const;
    void markDirty(int index, unsigned items);
    // A flush at the next turn of the event loop: what changed meanwhile goes
    // out once, in its latest form.
    void planFlush();
    // Sends waiting results, changed retained values, then waiting events,
    // while the window has room.
    void flush();
    // Sends what `items` names of one module; false when the window filled first.
    bool publishItems(Slot& slot);
    // Whether a paced message may go now: room in the window, and a token.
    // Without a token, a flush is planned for when there is one.
    [[nodiscard]] bool mayPublish();
    // A paced message went, ready since `readyNs`.
    void published(qint64 readyNs);
    [[nodiscard]] qint64 nowNs() const { return clock_.nsecsElapsed(); }
    // The time is taken only for an event that is kept.
    void publishEvent(int index, protocol::Bytes bytes, const protocol::Packet& packet);
    // What an event waiting in `slot` counts for in the window and the queue.
    [[nodiscard]] static qsizetype eventCost(const Slot& slot, const HeldEvent& event) {
        return slot.topic.size() + 6 + event.payload.size() + 128; // MqttClient::cost
    }
    // The oldest event waiting in `slot` goes, counted as dropped.
    void dropOldestEvent(int index);
    // Events still waiting when the broker went: kept, held back.
    void holdWaitingEvents();
    // An event the broker has acknowledged is gone; until then it is kept, and
    // a session that ends first gives it back to its module's queue, held back.
    void eventDelivered(int mid);
    void takeBackUnacknowledged();
    // The journal, when the configuration keeps one: opened, and what an
    // earlier run left put back in the modules' queues. A folder that cannot
    // be used is one line, and tried again as when the disk refuses a batch.
    void openJournal();
    // An event of module `index` has gone (published or dropped).
    void eventGone(int index, const HeldEvent& event);
    // The journal's batch goes to the disk soon, or now when it is large.
    void planJournalSync();
    void syncJournal();
    // The disk refused the journal: said once, then tried again after a
    // back-off, every waiting event written afresh.
    void journalFailed();
    void retryJournal();
    // The journal's oldest segment goes, with its events, to keep its bound.
    void dropJournalSegment();
    void onMessage(const QString& topic, const QByteArray& payload, bool retained);
    // Empties the retained topics of names an earlier run served.
    void clearGhosts(const QByteArray& previousList);
    // Empties Home Assistant's configs an earlier run made in another form
    // (or under the ids of 0.1.0), from its retained info.
    void clearEarlierForm(const QByteArray& earlierInfo);
    bool earlierRunRead_ = false;
    // {"ok": true}, or {"ok": false, "error": error}.
    [[nodiscard]] static QJsonObject resultObject(const QString& error);
    // Takes a place in module `index`'s result queue for a command. False
    // when the queue is full: the command is then refused at once with
    // `refusal` (its "ok" and "error" filled in) and must not be carried out.
    bool admitCommand(int index, const QString& resultTopic, QJsonObject refusal = {});
    // The one result of a command of module `index`: waits in the module's
    // queue until the window has room, before any event.
    void publishResult(int index, const QString& topic, const QJsonObject& result);
    void publishResult(int index, const QString& topic, const QString& error) {
        publishResult(index, topic, resultObject(error));
    }
    void finishStopping();
    void log(const QString& line, Priority priority = Priority::Info) const;

    Config config_; // every module of the file, this gateway's or not
    bool allowCommands_ = false;
    std::optional<Shard> shard_;
    Topics topics_;
    std::unique_ptr<MqttClient> mqtt_;
    // While the old session ends, after a reload changed the broker section:
    // the broker and the session to take its place.
    std::optional<BrokerConfig> nextBroker_;
    std::unique_ptr<MqttClient> nextMqtt_;
    quint64 publishesBefore_ = 0; // acknowledged on the sessions before this one
    quint64 failoversBefore_ = 0; // of the sessions before this one
    QString gatewayTopic_;
    std::vector<Slot> slots_;
    std::vector<int> freeSlots_;
    ModulePool modules_{*this}; // by the slots' indices
    CommandTopicParser commands_;
    std::deque<int> dirtyQueue_;
    std::deque<QString> toClear_; // retained topics to empty, as the window has room
    Discovery discovery_;
    DiscoveryClears discoveryClears_; // configs to empty, as the window has room
    QList<int> subscribedDepths_;
    bool modulesStarted_ = false;
    bool hadSession_ = false; // the first empties what an earlier run left
    // The first start of the modules goes a batch per turn of the event loop,
    // so that a gateway of thousands keeps serving its broker meanwhile, and
    // at most kMaxStarting at a time are on their way (connecting, or telling
    // what they are): a fleet that starts together does not knock on every
    // module at once, and a slow module side is not buried under connects
    // that time out and come again.
    static constexpr int kStartBatch = 200;
    static constexpr int kStartIntervalMs = 10;
    static constexpr int kMaxStarting = 256;
    // A module of the ramp whose first attempt is still connecting after
    // this long gives up its place in the ramp (and goes on trying).
    static constexpr qint64 kRampHoldNs = 500'000'000;
    QTimer startRamp_;
    struct RampPlace {
        int index;
        qint64 until; // on the pool's clock
    };
    std::deque<RampPlace> rampHeld_; // in the order started: each holds as long
    QTimer rampHold_;
    void releaseHeldPlaces();
    // A module's count of dropped events changes with every event dropped,
    // which under a flood or a backlog is nearly every event it reads. So the
    // count waits behind the module's waiting events (every 10 s at most
    // while they keep coming), and is marked at most once a second: it never
    // takes the broker's pace from the events it counts.
    static constexpr qint64 kDroppedEveryNs = 1'000'000'000;
    static constexpr qint64 kDroppedBehindNs = 10'000'000'000;
    std::vector<int> droppedLater_;
    QTimer droppedTimer_;
    void countDropped(int index);
    void markDroppedLater(bool all);
    std::size_t rampAt_ = 0;    // slots before it have been started
    std::deque<int> rampQueue_; // added since, waiting for the ramp
    [[nodiscard]] bool rampWaiting() const {
        return rampAt_ < slots_.size() || !rampQueue_.empty();
    }
    int starting_ = 0; // started by the ramp, neither online nor refused yet
    void startSomeModules();
    void startModules(); // the first start, through the ramp
    // A module the ramp started is online, or its first attempt has failed.
    void startingDone(int index);
    std::deque<int> resultTurns_; // modules with results waiting, in turn
    std::deque<int> eventTurns_;  // modules with events waiting, in turn
    struct Unacknowledged {
        int index; // its slot; -1 for one parked, of a module watched elsewhere
        QString module;
        HeldEvent event;
    };
    QHash<int, Unacknowledged> unacknowledged_;    // events published, by their message id
    qsizetype eventBytes_ = 0;                     // waiting events, every module's
    qsizetype resultBytes_ = 0;                    // waiting results
    int results_ = 0;                              // commands under way and results waiting
    quint64 refusalsLost_ = 0;                     // refusals with no room even beyond the window
    quint64 eventsEvicted_ = 0;                    // held events that the queue's bound pushed out
    qsizetype eventQueueBytes_ = kEventQueueBytes; // the journal's bound when there is one
    // Command ids seen in the last minute, by result topic and id: the first
    // one's result, once made, and how many repeats wait for it.
    struct RememberedCommand {
        std::optional<QJsonObject> result;
        int waiting = 0;
        qint64 atNs = 0; // on clock_, when the first came
    };
    QHash<QString, RememberedCommand> commandIds_;
    std::deque<std::pair<QString, qint64>> commandIdOrder_; // oldest first, on clock_
    static constexpr qint64 kCommandIdNs = 60'000'000'000;
    static constexpr std::size_t kCommandIds = 16384;
    std::unique_ptr<Journal> journal_;
    QTimer journalSync_;
    quint64 eventsReplayed_ = 0;
    bool journalFailing_ = false; // said once, until a batch goes again
    QTimer journalRetry_;
    link::Backoff journalBackoff_;
    // A batch of the journal is written and flushed to the disk this often
    // while events come, or at once once it holds this much.
    static constexpr int kJournalSyncMs = 100;
    static constexpr qsizetype kJournalBatchBytes = 256 * 1024;
    bool flushPlanned_ = false;
    bool stopping_ = false;
    bool batching_ = false; // marking many modules: flush once at the end
    bool gatewayOfflineSent_ = false;
    QTimer stopBound_;
    QTimer infoTimer_; // runs while a change of the gateway's info must wait
    bool infoChanged_ = false;
    QString started_;
    ConfigReloadMetrics reload_;
    std::function<void()> stateChanged_;
    void stateChanged() const {
        if (stateChanged_)
            stateChanged_();
    }
    // With --shard: the fleet's other shards, by index, from their retained
    // info and status.
    std::map<int, ShardMetrics> fleet_;
    [[nodiscard]] QString fleetFilter(const QString& topic) const;
    void subscribeFleet();
    // A fleet topic; false when `topic` is none.
    bool noteFleet(const QString& topic, const QByteArray& payload, bool retained);
    // With fleet.takeover: the shards whose status says online, this one
    // among them once its own "online" has come back on this session (after
    // the others' retained ones, so that it knows them all); the modules are
    // split among them as the full split would split them among all.
    bool takeover_ = false;
    bool knowsLive_ = false;
    std::set<int> live_;
    quint64 modulesTaken_ = 0;      // of other shards' by the full split
    quint64 modulesHandedBack_ = 0; // let go to a shard that came
    // Events of modules not watched here: let go with events still waiting
    // (the broker lost, or handed to another shard), or left by an earlier
    // run. They go back into the module's slot when it is taken here, and
    // are published from here all the same when it is not: a module at a
    // time in turn, before the watched modules' events. Their journal
    // records stay until they have gone.
    struct ParkedEvent {
        HeldEvent event;
        qsizetype cost = 0; // counted in eventBytes_
    };
    QHash<QString, std::deque<ParkedEvent>> parked_;
    std::deque<QString> parkedTurns_;
    void parkEvents(int index);
    void park(const QString& name, HeldEvent event);
    // What is parked of the module in `index` back into its slot, first.
    void unpark(int index);
    // Publishes parked events while the window and the pace have room; false when full.
    bool publishParked();
    // The oldest of the journal's segments is going: parked events in it too.
    void dropParkedUpTo(quint32 segment);
    // With takeover, each module's numbers are reserved a block ahead in a
    // retained PREFIX/gateway/CLIENT_ID/seq/MODULE (the highest number this
    // shard may give), so that a shard that takes the module over, even
    // from one that was killed, numbers on from there. A shard that hands a
    // module over in good order says the last number it gave instead.
    static constexpr quint64 kSeqBlock = 64;
    // The latest record of every configured module, from the broker.
    QHash<QString, quint64> seqRecords_;
    // What this shard reserved and gave of the modules it let go: while the
    // record is still its own, nobody numbered them since, and it goes on
    // from the last it gave (after the broker's loss, say) without a jump.
    struct OwnSeq {
        quint64 reserved = 0;
        quint64 given = 0;
    };
    QHash<QString, OwnSeq> ownSeqs_;
    // Where the numbering of module `name` goes on from.
    [[nodiscard]] quint64 seqToGoOnFrom(const QString& name) const;
    QSet<QString> configured_;
    // Reserves the next block for module `index` once half of its block is used.
    void reserveSeq(int index);
    void publishSeqRecord(int index, quint64 value);
    void noteSeqRecord(const QString& name, const QByteArray& payload);
    // With takeover, the modules each other live shard says it watches (its
    // retained PREFIX/gateway/CLIENT_ID-K/modules): a module is taken only
    // once no live shard lists it, so that the shard that had it has let it
    // go (and said its last number) first.
    std::map<int, QSet<QString>> listedBy_;
    int waitingForLists_ = 0; // modules that fall here and are listed elsewhere still
    [[nodiscard]] bool listedElsewhere(const QString& name) const;
    void noteShardList(int index, const QByteArray& payload);
    // With takeover and commands, each module's command ids of the last
    // minute and their results, in a retained record (Topics::commandRecord)
    // that its watcher extends with each result and every shard reads into
    // commandIds_: a command repeated after its module moved to another
    // shard is answered from the first and not carried out again.
    static constexpr int kRecordedCommands = 32; // of each module, the newest
    QHash<QString, QJsonArray> commandRecords_;  // by module name
    void recordCommand(int index, const QString& resultTopic, const QJsonValue& id,
                       const QJsonObject& result);
    void noteCommandRecord(const QString& name, const QByteArray& payload);
    void forgetOldCommandIds(qint64 now);
    [[nodiscard]] int liveWinner(const QString& name) const;
    // A shard's status: `up` true for "online".
    void noteLive(int index, bool up);
    void noteOwnStatus(const QByteArray& payload, bool retained);
    // Takes the modules that fall here among the live shards, lets go the rest.
    void rebalance();
    // The broker session is gone: every module goes, with no word of it.
    void releaseAll();
    // With takeover, each shard says "online" (unretained) every half
    // keep-alive, and one that another shard has not heard say it for two
    // keep-alives of that shard's own session is taken as gone: a retained
    // "online" can outlive its shard when the broker was away at its death
    // and kept it on disk, and no will comes then.
    static constexpr int kPresenceLapses = 4; // periods without a word: gone
    QTimer presenceTimer_;
    qint64 presenceSweptMs_ = 0;  // on clock_
    std::map<int, qint64> heard_; // each other live shard's last "online", on clock_
    [[nodiscard]] int presenceMs() const { return config_.broker.keepAliveS * 500; }
    void startPresence();
    void sweepPresence();
    // For a period after it knows the live shards, a shard takes no module
    // of a shard it has not heard say "online" on this session: shards
    // started together, or come back to a restarted broker one after the
    // other, do not first pile every module on whichever knew the others
    // first and then hand them out again.
    QTimer takeGrace_;
    // The page outlives the server, whose open streams are its own.
    std::unique_ptr<StatusPage> statusPage_;
    std::unique_ptr<MetricsServer> metricsServer_;

    // Commands handed to their modules whose results are not made yet. When
    // a reload moves the gateway to another broker, the old session waits
    // for them (at most kSwitchResultsBoundMs, and the reply timeout), so
    // that each result goes where it was asked for; those still unanswered
    // then are refused there, and their answers go nowhere. After a failover
    // (the old session already gone) they go to the new session, on the
    // topics they were asked on.
    struct AskedCommand {
        int module = 0;
        QString resultTopic;
        QJsonValue id;
    };
    static constexpr int kSwitchResultsBoundMs = kStopBoundMs / 2;
    std::map<quint64, AskedCommand> commandsAsked_;
    quint64 lastCommand_ = 0;
    QTimer switchResultsBound_;
    void refuseCommandsAsked();
    // Publish pacing: the time of this flush (tokens do not grow within
    // one, so what was decided first goes first), and how long messages wait.
    QElapsedTimer clock_;
    qint64 flushNs_ = 0;
    Pacer pacer_;
    QTimer paceTimer_;
    WaitHistogram waits_;
    qint64 longestWaitNs_ = 0; // since the gateway's info last said
    quint64 sentPaced_ = 0;
    bool gatewayDiscoveryDirty_ = false;
    int gatewayDiscoverySent_ = 0;
    // Home Assistant's rediscovery: modules left to visit from rediscoverAt_.
    std::size_t rediscoverAt_ = 0;
    std::size_t rediscoverLeft_ = 0;
    bool rediscovering_ = false;
    bool gatewayAgain_ = false; // a birth came during the pass
    Pacer rediscoverPacer_;
};

} // namespace brimal::gateway
