/*
 * Runs a Conversation for each module over one shared ClientPool and reports what comes of it to
 * the Listener. The pool's callbacks (connected, received, ended, due) and the public calls feed a
 * conversation, which queues events; drain() takes them out and does the work: writing,
 * connecting, closing, passing on packets and results. What a conversation has queued takes effect
 * only when drain() runs. A module is add()ed before it is start()ed, and its generation number
 * tells late lookups and outer drain() loops that the slot has moved on. Commands wait in
 * commands_ under their tag until their result arrives.
 */
#include "gateway/module_pool.h"

#include "link/client_socket.h"
#include "link/connection_handle.h"
#include "link/name_resolver.h"

#include <QHostAddress>
#include <QRandomGenerator>

#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace brimal::gateway {

namespace {
using namespace brimal::protocol;

// With reconnect set, the conversation itself decides when to try again and asks for it with
// event::Connect; the pool only arms the deadline it names.
Conversation::Settings conversationSettings(const ModulePool::Timing& timing) {
    Conversation::Settings s;
    s.connectTimeoutMs = timing.connectTimeoutMs;
    s.replyTimeoutMs = timing.replyTimeoutMs;
    s.heartbeatMs = timing.heartbeatMs;
    s.reconnect = true;
    s.stableMs = timing.stableMs;
    return s;
}

io::Address addressOf(const QHostAddress& address, int port) {
    io::Address a;
    // The port goes in network byte order: 9761 is 0x2621 and is stored as the bytes 26 21.
    const auto p = htons(static_cast<std::uint16_t>(port & 0xffff));
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = p;
        const Q_IPV6ADDR raw = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &raw, sizeof raw);
        in6->sin6_scope_id = address.scopeId().toUInt();
        a.length = sizeof *in6;
        return a;
    }
    auto* in4 = reinterpret_cast<sockaddr_in*>(&a.storage);
    in4->sin_family = AF_INET;
    in4->sin_port = p;
    in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    a.length = sizeof *in4;
    return a;
}

// Keep-alive as the window's client socket has it: a module that vanishes
// without a word is noticed even between link checks.
void prepareSocket(int fd) {
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    // Default-constructed for its values: the times are those of the client socket, with no second
    // set of numbers here to keep in step.
    const link::AsyncClientSocket::KeepAlive k;
    link::connection::applyKeepAlive(fd, {k.idleS, k.intervalS, k.probes, k.userTimeoutMs});
}

io::ClientPool::Settings poolSettings() {
    io::ClientPool::Settings s;
    // A flooding module's read is a few ms of work, so that the others'
    // changes wait little behind it.
    s.readBudget = 8 * 1024;
    s.prepare = prepareSocket;
    return s;
}

// The socket layer's words for a failure, as the window's client socket
// has them for a shortage ("Out of resources"), with the system's own.
std::string failureText(int error) {
    // Copied at once, as a later strerror() call may overwrite its buffer. EMFILE, for example,
    // becomes "Out of resources (Too many open files)".
    const std::string words = std::strerror(error);
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
        return "Out of resources (" + words + ")";
    return words;
}

QString text(const std::string& s) {
    return QString::fromStdString(s);
}
} // namespace

ModulePool::ModulePool(Listener& listener)
    : listener_(listener), random_(QRandomGenerator::global()->generate64()),
      pool_(*this, poolSettings()) {}

ModulePool::~ModulePool() = default;

// Fills the slot `index`, growing the table when needed, but connects nothing: that waits for
// start().
void ModulePool::add(int index, const ModuleConfig& config, const Timing& timing) {
    if (static_cast<std::size_t>(index) >= modules_.size())
        modules_.resize(static_cast<std::size_t>(index) + 1);
    Module& m = at(index);
    // The generation outlives the reset and moves on by one, so a lookup begun for the slot's
    // previous module finds another number and is ignored.
    const std::uint32_t generation = m.generation + 1;
    m = Module{};
    m.generation = generation;
    m.used = true;
    m.config = config;
    m.conversation = std::make_unique<Conversation>(conversationSettings(timing), random_);
}

void ModulePool::remove(int index) {
    // Commands under way end with the connection, and their results go out
    // as ever; of the module itself the listener hears nothing more.
    at(index).silent = true;
    at(index).conversation->stop(io::ClientPool::now());
    drain(index);
    Module& m = at(index);
    if (m.connection != io::ClientPool::kNoConnection)
        pool_.close(m.connection);
    pool_.cancelDeadline(index);
    // The drain above has already delivered the results the stop brought. Commands still listed
    // here are forgotten without their callback, so that none can later match a new module in this
    // slot.
    for (auto it = commands_.begin(); it != commands_.end();)
        it = it->second.index == index ? commands_.erase(it) : std::next(it);
    const std::uint32_t generation = m.generation + 1;
    m = Module{};
    m.generation = generation;
}

// The slot must be in use, as an empty one has no conversation. The first attempt begins within
// this call, when drain() meets the conversation's Connect event.
void ModulePool::start(int index) {
    Module& m = at(index);
    m.started = true;
    m.conversation->start(io::ClientPool::now());
    drain(index);
}

// Unlike remove(), this keeps the slot, its configuration and the values learnt, so start() can
// follow.
void ModulePool::stop(int index) {
    Module& m = at(index);
    m.started = false;
    m.conversation->stop(io::ClientPool::now());
    drain(index);
}

void ModulePool::setTiming(int index, const Timing& timing) {
    at(index).conversation->setTiming(timing.heartbeatMs, timing.replyTimeoutMs);
}

bool ModulePool::connecting(int index) const {
    const Module& m = at(index);
    // An unused slot has no conversation and counts as not connecting.
    return m.conversation && m.conversation->phase() == Conversation::Phase::Connecting;
}

QJsonObject ModulePool::info(int index) const {
    const Module& m = at(index);
    // Type and serial come in separate replies; until both are known the object is empty rather
    // than half filled.
    if (!m.type || !m.serial)
        return {};
    QJsonObject info;
    for (const Field& f : fields(Packet(*m.type))) {
        const QString key = QString::fromUtf8(f.key.data(), static_cast<qsizetype>(f.key.size()));
        // Widened to 64 bits because JSON values have no unsigned kind: 4000000000 would turn
        // negative as an int. A field that is neither number nor text is left out.
        if (const auto* number = std::get_if<unsigned>(&f.value))
            info.insert(key, static_cast<qint64>(*number));
        else if (const auto* s = std::get_if<std::string>(&f.value))
            info.insert(key, QString::fromStdString(*s));
    }
    info.insert(QStringLiteral("serial"), static_cast<qint64>(*m.serial));
    return info;
}

// The state last told by a packet. It outlives a lost connection, since only add() and remove()
// reset a module's values.
std::optional<std::uint8_t> ModulePool::input(int index, int n) const {
    return at(index).inputs.at(static_cast<std::size_t>(n));
}

std::optional<ModulePool::InputOptions> ModulePool::inputOptions(int index, int n) const {
    return at(index).options.at(static_cast<std::size_t>(n));
}

// `tag` must not be kQueryTag, or the result would be counted among the queries made at connect. A
// result whose tag is not in commands_ ends in onResult() without a callback; the answer itself
// still reaches the listener as a packet.
void ModulePool::send(int index, const Request& request, std::uint64_t tag) {
    at(index).conversation->send(request, tag, io::ClientPool::now());
    drain(index);
}

// `done` may run before this returns: at once when the module is not online, or from the drain()
// inside send(). On success it gets the result of reading the options back, not that of the
// setting.
void ModulePool::setInputOptions(int index, int input, bool processing, int duration, Done done) {
    Module& m = at(index);
    if (!m.online) {
        done(RequestResult{RequestResult::Outcome::NotConnected, SetInputOptions{}, std::nullopt});
        return;
    }
    const auto n = static_cast<std::uint8_t>(input);
    const std::uint64_t tag = nextTag_++;
    // Entered before sending, because send() drains and a result that comes straight away must
    // find its command.
    commands_.emplace(tag, Command{index, std::move(done), n});
    send(index,
         SetInputOptions{n, static_cast<std::uint8_t>(processing ? 1 : 0),
                         static_cast<std::uint8_t>(duration)},
         tag);
}

void ModulePool::reboot(int index, Done done) {
    Module& m = at(index);
    if (!m.online) {
        done(RequestResult{RequestResult::Outcome::NotConnected, Reboot{}, std::nullopt});
        return;
    }
    const std::uint64_t tag = nextTag_++;
    // No input is named for reading back, so the first result goes straight to `done`.
    commands_.emplace(tag, Command{index, std::move(done)});
    send(index, Reboot{}, tag);
}

// Writes the gathered bytes in one go and empties the buffer. The buffer is shared by all modules
// but holds bytes for one connection at a time; bytes held for no connection are dropped.
void ModulePool::sendHeldWrites() {
    if (heldSize_ > 0 && heldFor_ != io::ClientPool::kNoConnection)
        pool_.write(heldFor_, std::span(held_.data(), heldSize_));
    heldSize_ = 0;
    heldFor_ = io::ClientPool::kNoConnection;
}

// Carries out the events of one conversation until none is left, then arms its next deadline. With
// `holdWrites` the bytes stay in held_ for a later drain() to send. Listener calls made from here
// may re-enter the pool, even remove this module, so the slot is looked up and checked again after
// them.
void ModulePool::drain(int index, bool holdWrites) {
    // What the conversation asks is done in order; what a done thing brings
    // back (a close, a failed connect) goes in once the queue is empty.
    for (;;) {
        Module& m = at(index);
        if (!m.used)
            return;
        Conversation& c = *m.conversation;
        bool closedHere = false;
        std::optional<std::pair<int, std::string>> connectFailed;
        Event e;
        while (c.next(e)) {
            if (auto* w = std::get_if<event::Write>(&e)) {
                // Writes are joined while they belong to the same connection and fit; otherwise
                // what is held goes first, which keeps the bytes in order.
                if (heldFor_ != m.connection || heldSize_ + w->size > held_.size())
                    sendHeldWrites();
                heldFor_ = m.connection;
                std::copy_n(w->data.data(), w->size, held_.data() + heldSize_);
                heldSize_ += w->size;
            } else if (auto* p = std::get_if<event::Packet>(&e)) {
                // Remembered because `used` alone is not enough: a listener could remove the
                // module and add another in the same slot, which is in use again but with a higher
                // generation.
                const std::uint32_t generation = m.generation;
                onPacket(index, *p);
                if (!at(index).used || at(index).generation != generation)
                    return; // removed by what the packet made happen
            } else if (auto* r = std::get_if<event::Result>(&e)) {
                const std::uint32_t generation = m.generation;
                onResult(index, r->result);
                if (!at(index).used || at(index).generation != generation)
                    return;
            } else if (std::holds_alternative<event::Connect>(e)) {
                beginAttempt(index);
            } else if (std::holds_alternative<event::Close>(e)) {
                // Held bytes must reach the pool before the close, which then lets them go out
                // first. The pool's own handle is forgotten here, and the conversation hears of
                // the end below, once its queue is empty.
                sendHeldWrites();
                if (m.connection != io::ClientPool::kNoConnection)
                    pool_.close(m.connection, io::ClientPool::Close::WhenWritten);
                m.connection = io::ClientPool::kNoConnection;
                closedHere = true;
            } else if (std::holds_alternative<event::Abandon>(e)) {
                // Giving up an attempt closes at once and is not reported back to the
                // conversation, unlike Close.
                sendHeldWrites();
                if (m.connection != io::ClientPool::kNoConnection)
                    pool_.close(m.connection);
                m.connection = io::ClientPool::kNoConnection;
                m.candidates.clear();
                ++m.generation; // a lookup under way is for nothing now
                m.resolving = false;
            } else if (auto* end = std::get_if<event::Ended>(&e)) {
                const std::uint32_t generation = m.generation;
                onEnded(index, end->end);
                if (!at(index).used || at(index).generation != generation)
                    return;
            }
            Module& again = at(index);
            if (again.pendingFailure) {
                // Moved out at once, so that the failure of one attempt is told once and cannot be
                // taken for that of the next.
                connectFailed = std::move(again.pendingFailure);
                again.pendingFailure.reset();
            }
        }
        if (!holdWrites)
            sendHeldWrites();
        Module& now = at(index);
        if (closedHere) {
            // Telling the conversation of the end may queue more events, such as its results and
            // Ended, hence another round of the loop.
            now.conversation->closed({}, io::ClientPool::now());
            continue;
        }
        if (connectFailed) {
            now.conversation->closed({false, connectFailed->first, connectFailed->second},
                                     io::ClientPool::now());
            continue;
        }
        const Nanos deadline = now.conversation->deadline();
        // The pool is only bothered when the deadline has changed; `armed` mirrors what it was
        // last given.
        if (deadline != now.armed) {
            now.armed = deadline;
            if (deadline == kNever)
                pool_.cancelDeadline(index);
            else
                pool_.setDeadline(index, deadline);
        }
        return;
    }
}

// Finds the addresses for one attempt and tries the first. A literal address skips the lookup. A
// failure that is known at once is left in pendingFailure for drain(), which is still taking
// events from the conversation at this point.
void ModulePool::beginAttempt(int index) {
    Module& m = at(index);
    m.candidates.clear();
    if (const QHostAddress literal(m.config.host); !literal.isNull()) {
        m.candidates.push_back(addressOf(literal, m.config.port));
        connectNext(index);
        return;
    }
    if (m.config.host.isEmpty()) {
        m.pendingFailure = {kNameNotFound, "Host not found"};
        return;
    }
    if (!resolver_)
        resolver_ = std::make_unique<link::NameResolver>();
    m.resolving = true;
    // Each lookup gets its own number. If the attempt is abandoned or the module removed before
    // the answer comes, the numbers differ and the callback does nothing.
    const std::uint32_t generation = ++m.generation;
    resolver_->lookupAddresses(
        m.config.host,
        [this, index, generation](const QList<QHostAddress>& found, const QString& error) {
            if (!has(index) || at(index).generation != generation || !at(index).resolving)
                return;
            Module& mm = at(index);
            mm.resolving = false;
            if (found.isEmpty()) {
                mm.conversation->closed(
                    {false, kNameNotFound,
                     error.isEmpty() ? std::string("Host not found") : error.toStdString()},
                    io::ClientPool::now());
                drain(index);
                return;
            }
            for (const QHostAddress& a : found)
                mm.candidates.push_back(addressOf(a, mm.config.port));
            connectNext(index);
            // This runs from the resolver, not from drain()'s event loop, so a failure to connect
            // has to be handed to the conversation here.
            if (at(index).pendingFailure) {
                auto failure = std::move(*at(index).pendingFailure);
                at(index).pendingFailure.reset();
                at(index).conversation->closed({false, failure.first, failure.second},
                                               io::ClientPool::now());
            }
            drain(index);
        });
}

// Tries the candidates in order until the pool accepts one, taking each off the list first so that
// ended() goes on with the next. When all fail at once, pendingFailure holds the error of the
// last.
void ModulePool::connectNext(int index) {
    Module& m = at(index);
    int error = 0;
    while (!m.candidates.empty()) {
        const io::Address to = m.candidates.front();
        m.candidates.erase(m.candidates.begin());
        const io::ClientPool::Id id =
            pool_.connect(to, static_cast<std::uint32_t>(index), 0, &error);
        if (id != io::ClientPool::kNoConnection) {
            m.connection = id;
            return;
        }
    }
    m.pendingFailure = {error, failureText(error)};
}

void ModulePool::connected(io::ClientPool::Id, std::uint32_t tag) {
    const int index = static_cast<int>(tag);
    Module& m = at(index);
    m.candidates.clear();
    m.conversation->connected(io::ClientPool::now());
    // The first connection is no reconnect: after three connections the count is 2.
    if (m.connectedBefore)
        ++m.reconnects;
    m.connectedBefore = true;
    // Set before the first query goes out: type, serial and input states make 3, and each input's
    // options add one. onResult() counts down from here.
    m.queriesLeft = 3 + kInputCount;
    // Any answer counts, even "unknown command": the module is there and
    // talking. A query that is never answered ends the connection.
    // One send for all of them; the conversation's queue stays short.
    const Nanos now = io::ClientPool::now();
    Conversation& c = *m.conversation;
    const auto ask = [&](const Request& request) {
        c.send(request, kQueryTag, now);
        drain(index, true);
    };
    ask(GetType{});
    ask(GetSerial{});
    ask(GetInputStates{});
    for (int n = 0; n < kInputCount; ++n)
        ask(GetInputOptions{static_cast<std::uint8_t>(n)});
    // The drains above held their writes; this one sends them.
    drain(index);
}

void ModulePool::received(io::ClientPool::Id, std::uint32_t tag,
                          std::span<const std::uint8_t> bytes) {
    const int index = static_cast<int>(tag);
    // Read where the pool put them: drain takes every packet before the
    // pool reads again.
    at(index).conversation->receivedInPlace(Bytes(bytes.data(), bytes.size()),
                                            io::ClientPool::now());
    drain(index);
}

void ModulePool::ended(io::ClientPool::Id, std::uint32_t tag, const io::ClientPool::End& end) {
    const int index = static_cast<int>(tag);
    Module& m = at(index);
    m.connection = io::ClientPool::kNoConnection;
    using Kind = io::ClientPool::End::Kind;
    Conversation::Closing how;
    // Declared outside the switch so that the text lives until closed() has been called.
    std::string words;
    switch (end.kind) {
    case Kind::Closed:
        break;
    case Kind::Reset:
        how.reset = true;
        break;
    case Kind::CannotConnect:
    case Kind::TimedOut:
    case Kind::Failed:
        // Another address of the name may answer.
        if (end.kind == Kind::CannotConnect && !m.candidates.empty()) {
            // While another address is being tried, the conversation is not told; for it the
            // attempt is still under way.
            connectNext(index);
            if (!at(index).pendingFailure) {
                drain(index);
                return;
            }
            // The remaining addresses failed on the spot. Their error is dropped, and the
            // conversation gets that of the address whose end brought us here.
            at(index).pendingFailure.reset();
        }
        how.error = end.error;
        words = failureText(end.error);
        how.errorText = words;
        break;
    }
    m.candidates.clear();
    m.conversation->closed(how, io::ClientPool::now());
    drain(index);
}

void ModulePool::due(int index) {
    if (!has(index))
        return;
    Module& m = at(index);
    // The pool's deadline has been used up. Without this, drain() would take an unchanged deadline
    // for one still armed and never set it again.
    m.armed = kNever;
    bool more = false;
    if (m.connection != io::ClientPool::kNoConnection && pool_.isConnected(m.connection)) {
        int waiting = 0;
        // Bytes may have arrived that the pool has not read yet; tick() is told, since the reply
        // waited for can be among them.
        more = ::ioctl(pool_.descriptor(m.connection), FIONREAD, &waiting) == 0 && waiting > 0;
    }
    m.conversation->tick(io::ClientPool::now(), more);
    drain(index);
}

void ModulePool::noteInput(Module& m, int index, int n, std::uint8_t state) {
    // The number comes from the module's packet, so one out of range is ignored rather than used
    // as an index.
    if (n < 0 || n >= kInputCount)
        return;
    m.inputs[static_cast<std::size_t>(n)] = state;
    listener_.inputChanged(index, n);
}

void ModulePool::onPacket(int index, const event::Packet& p) {
    Module& m = at(index);
    m.lastSeenMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // Round trips are in nanoseconds and recorded in seconds: 2500000 becomes 0.0025. A negative
    // one is no measurement.
    if (p.answer == event::Packet::Answer::LinkCheck && p.roundTrip >= 0)
        m.replies.record(static_cast<double>(p.roundTrip) / 1e9);
    if (p.answer == event::Packet::Answer::None)
        ++m.reports;
    std::visit(
        [&](const auto& v) {
            using P = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<P, InputChange>) {
                noteInput(m, index, v.input, v.state);
            } else if constexpr (std::is_same_v<P, protocol::InputOptions>) {
                // An options reply carries the input's state too, so both are stored. The
                // protocol's type is spelt out in the test above because plain InputOptions means
                // the pool's own struct here.
                noteInput(m, index, v.input, v.state);
                if (v.input < kInputCount) {
                    m.options[v.input] = InputOptions{v.processing != 0, v.duration};
                    listener_.optionsChanged(index, v.input);
                }
            } else if constexpr (std::is_same_v<P, InputStates>) {
                for (int i = 0; i < kInputCount; ++i)
                    noteInput(m, index, i, v.states[static_cast<std::size_t>(i)]);
            } else if constexpr (std::is_same_v<P, ModuleTypeReply>) {
                m.type = v;
                // Either reply may come first; the listener is told only when the pair is
                // complete.
                if (m.serial)
                    listener_.infoChanged(index);
            } else if constexpr (std::is_same_v<P, SerialReply>) {
                if (v.serial) {
                    m.serial = *v.serial;
                    if (m.type)
                        listener_.infoChanged(index);
                }
            }
        },
        p.packet);
    // The answers to the gateway's own questions (link checks, and what it
    // asks at connect) are in the retained values already: they are no events.
    const bool own = p.answer == event::Packet::Answer::LinkCheck ||
                     (p.answer == event::Packet::Answer::Request && p.tag == kQueryTag);
    if (!own)
        listener_.packet(index, p.bytes, p.packet);
}

void ModulePool::onResult(int index, const RequestResult& result) {
    if (result.tag == kQueryTag) {
        Module& m = at(index);
        // The module goes online on the last query's result: with 2 left, the next result makes it
        // 1 and returns, the one after makes it 0 and passes. Results that come once the
        // connection is gone are not counted, so a broken session cannot end up online.
        if (!m.conversation->isConnected() || m.online || --m.queriesLeft > 0)
            return;
        m.online = true;
        listener_.online(index);
        return;
    }
    const auto found = commands_.find(result.tag);
    if (found == commands_.end())
        return;
    // Taken out of the map before the callback runs, as that may call back into the pool and
    // change commands_.
    Command command = std::move(found->second);
    commands_.erase(found);
    if (command.readBack != 0xff && result.ok() &&
        std::holds_alternative<SetInputOptions>(result.request)) {
        // What the module took, read back; its result is the command's.
        const std::uint64_t tag = nextTag_++;
        // The callback moves to the new tag without an input to read back, so the second result
        // ends the command.
        commands_.emplace(tag, Command{index, std::move(command.done)});
        at(index).conversation->send(GetInputOptions{command.readBack}, tag, io::ClientPool::now());
        return; // drain() goes on with what this queued
    }
    if (command.done)
        command.done(result);
}

void ModulePool::onEnded(int index, const SessionEnd& end) {
    Module& m = at(index);
    const bool wasOnline = m.online;
    // Cleared before the listener hears of it, so that a command it tries from there is refused as
    // not connected.
    m.online = false;
    if (m.silent)
        return;
    if (end.reason == EndReason::Stopped) {
        m.lastReason = QStringLiteral("the gateway is stopping");
        if (wasOnline)
            listener_.offline(index, m.lastReason);
        return;
    }
    const QString reason = text(endText(end));
    m.lastReason = reason;
    if (wasOnline) {
        // An outage is told as offline once, then the first failed attempt after it as
        // unreachable; further failures only update lastReason until the module has been online
        // again.
        m.unreachableSaid = false;
        listener_.offline(index, reason);
    } else if (!m.unreachableSaid) {
        m.unreachableSaid = true;
        listener_.unreachable(index, reason);
    }
}

} // namespace brimal::gateway
