#pragma once

#include "gateway/config.h"
#include "gateway/metrics.h"
#include "io/client_pool.h"
#include "protocol/conversation.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace brimal::link {
class NameResolver;
}

namespace brimal::gateway {

// Every watched module as data: its conversation, its connection in the
// client pool and what it said of itself, in one vector by index (the
// gateway's own). Each module is watched over a connection kept open: on
// connect it is asked its type, serial number, input states and each input's
// options, and counts as online once all of them are answered. Input-change
// reports update the input at once. A link check goes out every heartbeat; a
// reply that does not come within the timeout, a close or a reset take the
// module offline, and the connection is made again after a back-off (0.5 s
// doubling to 30 s, with jitter; from 0.5 s again once a connection has
// stayed up for 30 s). The rules of the conversation are the core's
// (protocol/conversation.h); this keeps what the modules said and tells the
// gateway through one narrow interface.
//
// A connected module holds one descriptor (its socket) and nothing else of
// the system's: the read buffer, the timer and the name resolver are shared.
class ModulePool : private io::ClientPool::Events {
public:
    struct Timing {
        int heartbeatMs = 5000;
        int replyTimeoutMs = 2000;
        int connectTimeoutMs = 10000;
        int stableMs = 30000; // online this long: the back-off starts again from its first step
    };
    // An input's options as the module last told them.
    struct InputOptions {
        bool processing = false;
        int duration = 0; // in 20 ms units
    };
    using Done = std::function<void(const protocol::RequestResult&)>;

    // What the gateway hears of its modules, by index.
    class Listener {
    public:
        virtual void online(int index) = 0;
        virtual void offline(int index, const QString& reason) = 0;
        // The first failed attempt since the start or since the module was last online.
        virtual void unreachable(int index, const QString& reason) = 0;
        virtual void inputChanged(int index, int input) = 0;
        virtual void optionsChanged(int index, int input) = 0;
        virtual void infoChanged(int index) = 0;
        // Every packet but the answers to the gateway's own questions (link
        // checks, and the questions asked at connect), as it arrives: the
        // time is now.
        virtual void packet(int index, protocol::Bytes bytes, const protocol::Packet& packet) = 0;
        // Everything ready in this turn of the event loop has been told.
        virtual void turnDone() = 0;

    protected:
        ~Listener() = default;
    };

    explicit ModulePool(Listener& listener);
    ~ModulePool() override;

    // Module `index` (a free place, or one past the last) watches `config`,
    // not started yet.
    void add(int index, const ModuleConfig& config, const Timing& timing);
    // Closes module `index` for good (without a word to the listener) and frees its place.
    void remove(int index);
    void start(int index);
    // Ends the connection in good order and stops reconnecting; the listener
    // hears "offline" if it was online.
    void stop(int index);
    // Applies from the next heartbeat or request on.
    void setTiming(int index, const Timing& timing);

    // Telling what a turn of the event loop found; Listener::turnDone follows.
    [[nodiscard]] bool inTurn() const { return pool_.inTurn(); }
    [[nodiscard]] bool has(int index) const {
        return index >= 0 && static_cast<std::size_t>(index) < modules_.size() &&
               modules_[static_cast<std::size_t>(index)].used;
    }
    [[nodiscard]] const ModuleConfig& config(int index) const { return at(index).config; }
    [[nodiscard]] bool started(int index) const { return at(index).started; }
    [[nodiscard]] bool online(int index) const { return at(index).online; }
    // Still on the way to its first connection (neither connected nor failed yet).
    [[nodiscard]] bool connecting(int index) const;
    // What the module said of itself: type, name, version, serial; empty
    // until both its type and its serial number are known.
    [[nodiscard]] QJsonObject info(int index) const;
    [[nodiscard]] bool hasInfo(int index) const {
        return at(index).type.has_value() && at(index).serial.has_value();
    }
    // An input's state as the log shows it (1 closed), once known.
    [[nodiscard]] std::optional<std::uint8_t> input(int index, int n) const;
    [[nodiscard]] std::optional<InputOptions> inputOptions(int index, int n) const;
    [[nodiscard]] std::uint64_t reconnects(int index) const { return at(index).reconnects; }
    [[nodiscard]] std::uint64_t reports(int index) const { return at(index).reports; }
    [[nodiscard]] const ReplyHistogram& replies(int index) const { return at(index).replies; }
    // When the module last sent anything, in ms since the epoch; 0: never.
    [[nodiscard]] qint64 lastSeenMs(int index) const { return at(index).lastSeenMs; }
    // Why it is not online: the last end of a connection or attempt; empty
    // before the first.
    [[nodiscard]] const QString& lastReason(int index) const { return at(index).lastReason; }
    // Tried and not reached since the start or since it was last online.
    [[nodiscard]] bool unreachableNow(int index) const { return at(index).unreachableSaid; }

    // 0x30 for `input`, then 0x31 to read back what the module took; `done`
    // has the result of the first that failed, or of the 0x31.
    void setInputOptions(int index, int input, bool processing, int duration, Done done);
    // 0x02; done once it has gone out (the module answers by closing).
    void reboot(int index, Done done);

private:
    static constexpr std::uint64_t kQueryTag = 1; // the questions asked at connect
    struct Module {
        bool used = false;
        bool started = false;
        bool online = false;
        bool unreachableSaid = false;
        bool connectedBefore = false;
        bool resolving = false;
        bool silent = false; // being removed: nothing more is told of it
        std::uint8_t queriesLeft = 0;
        std::array<std::optional<std::uint8_t>, protocol::kInputCount> inputs{};
        std::array<std::optional<InputOptions>, protocol::kInputCount> options{};
        std::uint32_t generation = 0; // of the connection, for lookups that come late
        io::ClientPool::Id connection = io::ClientPool::kNoConnection;
        protocol::Nanos armed = protocol::kNever; // the deadline in the pool's heap
        ModuleConfig config;
        std::unique_ptr<protocol::Conversation> conversation;
        std::optional<protocol::ModuleTypeReply> type;
        std::optional<unsigned> serial;
        std::vector<io::Address> candidates; // addresses left to try in this attempt
        // A connect that failed before it began: told to the conversation
        // once its queue is empty.
        std::optional<std::pair<int, std::string>> pendingFailure;
        std::uint64_t reconnects = 0;
        std::uint64_t reports = 0;
        ReplyHistogram replies;
        qint64 lastSeenMs = 0;
        QString lastReason;
    };
    struct Command {
        int index = -1;
        Done done;
        std::uint8_t readBack = 0xff; // an input: the 0x31 that follows a 0x30
    };

    [[nodiscard]] const Module& at(int index) const {
        return modules_[static_cast<std::size_t>(index)];
    }
    [[nodiscard]] Module& at(int index) { return modules_[static_cast<std::size_t>(index)]; }

    void connected(io::ClientPool::Id id, std::uint32_t tag) override;
    void received(io::ClientPool::Id id, std::uint32_t tag,
                  std::span<const std::uint8_t> bytes) override;
    void ended(io::ClientPool::Id id, std::uint32_t tag, const io::ClientPool::End& end) override;
    void due(int key) override;
    void turnDone() override { listener_.turnDone(); }

    // Acts on what the conversation of `index` asks, then sets its deadline.
    // Its writes go out together at the end, or with the next drain's when
    // `holdWrites`.
    void drain(int index, bool holdWrites = false);
    void sendHeldWrites();
    void beginAttempt(int index);
    void connectNext(int index);
    void attemptFailed(int index, int error, const std::string& text);
    void onPacket(int index, const protocol::event::Packet& packet);
    void onResult(int index, const protocol::RequestResult& result);
    void onEnded(int index, const protocol::SessionEnd& end);
    void noteInput(Module& m, int index, int n, std::uint8_t state);
    void send(int index, const protocol::Request& request, std::uint64_t tag);

    Listener& listener_;
    protocol::SeededRandom random_;
    io::ClientPool pool_;
    std::unique_ptr<link::NameResolver> resolver_; // made for the first module named by host
    std::vector<Module> modules_;
    std::unordered_map<std::uint64_t, Command> commands_; // by tag
    std::uint64_t nextTag_ = kQueryTag + 1;
    // Writes of one module gathered for one send.
    std::array<std::uint8_t, 64> held_{};
    std::size_t heldSize_ = 0;
    io::ClientPool::Id heldFor_ = io::ClientPool::kNoConnection;
};

} // namespace brimal::gateway
