/*
 * Runs many outgoing socket connections on one epoll set, whose own descriptor is watched by a
 * single Qt notifier. A connection starts in connect(), is settled by finishConnect(), then reads
 * and writes until finish() frees its slot and, unless the owner closed it, reports the end. Work
 * is done in turns: ready sockets first, then due deadlines, then turnDone(), and last the one Qt
 * timer is set for the earliest deadline left. Ids are slot numbers and are reused, so code that
 * runs after a callback must look at the slot again.
 */
#include "io/client_pool.h"

#include "io/epoll_dispatcher.h"
#include "io/no_vptr_check.h"

#include <QSocketNotifier>
#include <QTimerEvent>

#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

namespace brimal::io {

namespace {

// Sockets beyond this number stay ready in the level-triggered epoll set, so the notifier fires
// again for them.
constexpr int kEventsPerWait = 256;

BRIMAL_NO_VPTR_CHECK void setEnabled(QSocketNotifier* notifier, bool on) {
    notifier->setEnabled(on);
}

ClientPool::End endOf(ClientPool::End::Kind kind, int error = 0) {
    return ClientPool::End{kind, error};
}

} // namespace

ClientPool::ClientPool(Events& events, Settings settings, QObject* parent)
    : QObject(parent), events_(events), settings_(std::move(settings)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    // Zero or too large a budget becomes one full buffer, so a connection reads at most
    // kReadBufferSize bytes in a turn.
    if (settings_.readBudget == 0 || settings_.readBudget > kReadBufferSize)
        settings_.readBudget = kReadBufferSize;
    // Without an epoll set there is no notifier either, and connect() refuses every call. The
    // epoll descriptor is readable while any socket in it has an event, so one notifier serves
    // them all.
    if (epoll_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(epoll_, QSocketNotifier::Read);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, &ClientPool::onReady);
    }
}

ClientPool::~ClientPool() {
    // The notifier must go before the epoll descriptor is closed, or Qt would go on watching a
    // closed descriptor. The connections are closed without ended().
    if (notifier_)
        setEnabled(notifier_.get(), false);
    notifier_.reset();
    for (Connection& c : connections_)
        if (c.fd >= 0)
            ::close(c.fd);
    if (epoll_ >= 0)
        ::close(epoll_);
}

ClientPool::Nanoseconds ClientPool::now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The deadline is an absolute time on the clock of now(); zero or less means none. A failure here
// is told by kNoConnection and `error` alone, without ended(). Otherwise the outcome comes later
// as connected() or ended(), unless the owner closes the connection first.
ClientPool::Id ClientPool::connect(const Address& to, std::uint32_t tag, Nanoseconds deadline,
                                   int* error) {
    *error = 0;
    if (epoll_ < 0) {
        *error = EMFILE;
        return kNoConnection;
    }
    const int fd = sockets::connectTo(to, error, settings_.prepare);
    if (fd < 0)
        return kNoConnection;
    Id id = 0;
    // The id freed last is handed out first, so an id can name a new connection right after the
    // old one ended.
    if (!free_.empty()) {
        id = free_.back();
        free_.pop_back();
    } else {
        id = static_cast<Id>(connections_.size());
        connections_.emplace_back();
    }
    Connection& c = connections_[id];
    c = Connection{};
    c.fd = fd;
    c.tag = tag;
    c.connecting = true;
    ++open_;
    updateWatch(id);
    if (!c.inSet) { // the epoll set would not take it
        *error = errno != 0 ? errno : ENOMEM;
        finish(id, nullptr);
        return kNoConnection;
    }
    if (deadline > 0) {
        connectDeadlines_.start(static_cast<int>(id), deadline);
        armTimer();
    }
    return id;
}

// Derives the events to ask for from the connection's state, so it must run after each change to
// that state. A connected socket that is reading with bytes queued gets EPOLLIN, EPOLLRDHUP and
// EPOLLOUT; a paused one with nothing queued gets 0 but stays in the set. If epoll_ctl fails, the
// recorded mask is unchanged and the next call tries again.
void ClientPool::updateWatch(Id id) {
    Connection& c = connections_[id];
    std::uint32_t want = 0;
    if (c.connecting)
        want = EPOLLOUT;
    else {
        if (c.reading && !c.closeWhenWritten)
            want |= EPOLLIN | EPOLLRDHUP;
        // Asked for only while bytes are queued: an idle socket is nearly always writable and
        // would wake the loop over and over.
        if (!c.out.empty())
            want |= EPOLLOUT;
    }
    if (c.inSet && want == c.watching)
        return;
    epoll_event e{};
    e.events = want; // errors and hang-ups are told whatever is asked
    e.data.u32 = id;
    if (::epoll_ctl(epoll_, c.inSet ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &e) == 0) {
        c.inSet = true;
        c.watching = want;
    }
}

// Bytes are ignored, not queued, until connected() has been reported and after a failure. No
// callback is made from here, so callers need not expect ended() in the middle of a write.
void ClientPool::write(Id id, std::span<const std::uint8_t> bytes) {
    if (id >= connections_.size() || bytes.empty())
        return;
    Connection& c = connections_[id];
    if (c.fd < 0 || c.connecting || c.failed)
        return;
    switch (c.out.write(c.fd, bytes)) {
    case OutputQueue::Result::Done:
        return;
    case OutputQueue::Result::Waiting:
        updateWatch(id);
        return;
    case OutputQueue::Result::Failed:
        // The peer is gone: the read side hears how, from the event loop.
        c.failed = true;
        return;
    }
}

std::size_t ClientPool::unsent(Id id) const {
    return id < connections_.size() ? connections_[id].out.size() : 0;
}

void ClientPool::setReading(Id id, bool on) {
    if (id >= connections_.size() || connections_[id].fd < 0)
        return;
    connections_[id].reading = on;
    updateWatch(id);
}

bool ClientPool::isConnected(Id id) const {
    return id < connections_.size() && connections_[id].fd >= 0 && !connections_[id].connecting;
}

int ClientPool::descriptor(Id id) const {
    return id < connections_.size() ? connections_[id].fd : -1;
}

// The owner gets no ended() for a connection it closes. WhenWritten keeps the connection only if
// bytes are queued and can still go out; otherwise it closes at once.
void ClientPool::close(Id id, Close how) {
    if (id >= connections_.size() || connections_[id].fd < 0)
        return;
    Connection& c = connections_[id];
    if (how == Close::WhenWritten && !c.out.empty() && !c.connecting && !c.failed) {
        c.closeWhenWritten = true;
        updateWatch(id);
        return;
    }
    // Has to precede finish(), which closes the descriptor.
    if (how == Close::Reset)
        sockets::resetOnClose(c.fd);
    finish(id, nullptr);
}

// Clears and frees the slot before calling ended(), so the handler may call connect() and be given
// this very id. For that reason the tag is copied first, `end` must not point into the slot, and
// callers must not use their reference to it afterwards.
void ClientPool::finish(Id id, const End* end) {
    Connection& c = connections_[id];
    // The descriptor first: at the descriptor limit it is the one free.
    sockets::close(c.fd); // leaves the epoll set with it
    const std::uint32_t tag = c.tag;
    c = Connection{};
    connectDeadlines_.cancel(static_cast<int>(id));
    free_.push_back(id);
    --open_;
    if (end)
        events_.ended(id, tag, *end);
}

void ClientPool::onReady() {
    std::array<epoll_event, kEventsPerWait> ready{};
    // While set, setDeadline() leaves the timer alone; armTimer() below sets it once for the whole
    // turn.
    inTurn_ = true;
    leftWaiting_ = false;
    // One wait, then the timers: a turn hands out what is ready together.
    const int n = ::epoll_wait(epoll_, ready.data(), kEventsPerWait, 0);
    // If epoll_wait fails, n is -1 and the loop is skipped, but due deadlines still fire.
    for (int i = 0; i < n; ++i)
        handle(ready[static_cast<std::size_t>(i)].data.u32,
               ready[static_cast<std::size_t>(i)].events);
    fireDue();
    inTurn_ = false;
    events_.turnDone();
    armTimer();
    // A peer that sends more than a turn's budget gets its next turn at once.
    if (leftWaiting_)
        if (auto* loop = qobject_cast<EpollDispatcher*>(QAbstractEventDispatcher::instance()))
            loop->skipRest();
}

void ClientPool::handle(Id id, std::uint32_t events) {
    if (id >= connections_.size() || connections_[id].fd < 0)
        return; // ended earlier in this turn
    Connection& c = connections_[id];
    // Only EPOLLOUT was asked for, so any event here, errors included, means that the attempt is
    // decided.
    if (c.connecting) {
        finishConnect(id);
        return;
    }
    // A connection that has ended is read to its end even while paused:
    // its hang-up would be told again and again otherwise.
    if (events & (EPOLLERR | EPOLLHUP))
        c.failed = true;
    // Errors come here too: readSome() turns away a connection waiting to close, so flushOut() is
    // what ends it when its send fails.
    if (!c.out.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        flushOut(id);
        if (id >= connections_.size() || connections_[id].fd < 0)
            return;
    }
    if (connections_[id].failed || (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)))
        readSome(id);
}

void ClientPool::finishConnect(Id id) {
    Connection& c = connections_[id];
    const int error = sockets::connectResult(c.fd);
    if (error != 0) {
        const End end = endOf(End::Kind::CannotConnect, error);
        finish(id, &end);
        return;
    }
    // State, deadline and watch are settled before connected(), so the handler can write at once.
    c.connecting = false;
    connectDeadlines_.cancel(static_cast<int>(id));
    updateWatch(id);
    events_.connected(id, c.tag);
}

// Reads until the socket is empty, the budget is spent or the connection ends. With a budget of
// 1000, a read of 300 bytes returns to the epoll set, while a read of 1000 sets leftWaiting_.
// After a failure, short reads go on, so that data received before the end is still delivered.
void ClientPool::readSome(Id id) {
    std::size_t budget = settings_.readBudget;
    while (budget > 0) {
        Connection& c = connections_[id];
        if (c.fd < 0 || (!c.reading && !c.failed) || c.closeWhenWritten)
            return;
        const std::size_t asked = std::min(budget, kReadBufferSize);
        const ReadResult read = io::readSome(c.fd, asked);
        End end;
        switch (read.kind) {
        case ReadResult::Kind::Data: {
            const bool drained = read.bytes.size() < asked;
            budget -= read.bytes.size();
            const std::uint32_t tag = c.tag;
            const int fd = c.fd;
            events_.received(id, tag, read.bytes);
            // The handler may have closed it, and the id may be another's now.
            if (connections_[id].fd != fd || connections_[id].tag != tag)
                return;
            // A short read took all there was: the epoll set tells when more
            // (or the end) comes.
            if (drained && !connections_[id].failed)
                return;
            if (budget == 0)
                leftWaiting_ = true;
            continue;
        }
        case ReadResult::Kind::Again: {
            if (!c.failed)
                return;
            // A send failed and nothing more is there to read: the error says how.
            const int error = sockets::pendingError(c.fd);
            // EPIPE and no pending error are reported as ECONNRESET too, so a vanished peer looks
            // the same to the owner in each case.
            end = error == ECONNRESET || error == EPIPE || error == 0
                      ? endOf(End::Kind::Reset, ECONNRESET)
                      : endOf(End::Kind::Failed, error);
            break;
        }
        case ReadResult::Kind::Closed:
            end = endOf(End::Kind::Closed);
            break;
        case ReadResult::Kind::Reset:
            end = endOf(End::Kind::Reset, ECONNRESET);
            break;
        case ReadResult::Kind::Failed:
            end = endOf(End::Kind::Failed, read.error);
            break;
        }
        finish(id, &end);
        return;
    }
}

void ClientPool::flushOut(Id id) {
    Connection& c = connections_[id];
    switch (c.out.flush(c.fd)) {
    case OutputQueue::Result::Waiting:
        return;
    case OutputQueue::Result::Failed:
        c.failed = true;
        // An owner that has already closed hears nothing. Otherwise handle() goes on to
        // readSome(), which finds out how the connection ended.
        if (c.closeWhenWritten) {
            finish(id, nullptr);
            return;
        }
        updateWatch(id);
        return;
    case OutputQueue::Result::Done:
        break;
    }
    if (c.closeWhenWritten) {
        finish(id, nullptr);
        return;
    }
    // Drops EPOLLOUT before drained() is called; a handler that writes more asks for it again
    // through write().
    updateWatch(id);
    events_.drained(id, c.tag);
}

void ClientPool::setDeadline(int key, Nanoseconds deadline) {
    deadlines_.start(key, deadline);
    if (!inTurn_)
        armTimer();
}

void ClientPool::cancelDeadline(int key) {
    // The timer may still fire at the old time; that turn finds nothing due and arms it anew.
    deadlines_.cancel(key);
}

void ClientPool::fireDue() {
    const Nanoseconds t = now();
    while (!connectDeadlines_.empty() && connectDeadlines_.nextDeadline() <= t) {
        const auto id = static_cast<Id>(connectDeadlines_.nextId());
        // Cancelled before the check, so the loop moves on even if the slot is no longer
        // connecting.
        connectDeadlines_.cancel(static_cast<int>(id));
        if (id < connections_.size() && connections_[id].fd >= 0 && connections_[id].connecting) {
            const End end = endOf(End::Kind::TimedOut, ETIMEDOUT);
            finish(id, &end);
        }
    }
    // Only what was due when the turn began: a deadline set now for now
    // waits for the next turn, so that no key can hold the loop.
    std::size_t left = deadlines_.size();
    while (left-- > 0 && !deadlines_.empty() && deadlines_.nextDeadline() <= t) {
        const int key = deadlines_.nextId();
        // Cancelled before due(), so the handler can set the same key again.
        deadlines_.cancel(key);
        events_.due(key);
    }
}

// Serves both sets of deadlines with one timer, set for the earlier of the two; -1 stands for no
// deadline at all.
void ClientPool::armTimer() {
    Nanoseconds next = -1;
    if (!deadlines_.empty())
        next = deadlines_.nextDeadline();
    if (!connectDeadlines_.empty() && (next < 0 || connectDeadlines_.nextDeadline() < next))
        next = connectDeadlines_.nextDeadline();
    if (next < 0) {
        if (timerId_ != 0)
            killTimer(timerId_);
        timerId_ = 0;
        return;
    }
    if (timerId_ != 0 && timerAt_ == next)
        return;
    if (timerId_ != 0)
        killTimer(timerId_);
    // A wait of 1,500,000 ns gives 2 ms, and 1,000,000 ns gives 1 ms. Waking early would find
    // nothing due and cost another turn.
    const Nanoseconds wait = next - now();
    // Whole milliseconds, rounded up: never early.
    const auto ms = wait <= 0 ? 0 : static_cast<int>((wait + 999'999) / 1'000'000);
    timerId_ = startTimer(ms, Qt::PreciseTimer);
    timerAt_ = next;
}

void ClientPool::timerEvent(QTimerEvent* event) {
    if (event->timerId() != timerId_)
        return;
    // Qt timers repeat, so this one is stopped; the zero id makes armTimer() start a new one even
    // for the same time.
    killTimer(timerId_);
    timerId_ = 0;
    inTurn_ = true;
    fireDue();
    inTurn_ = false;
    events_.turnDone();
    armTimer();
}

} // namespace brimal::io
