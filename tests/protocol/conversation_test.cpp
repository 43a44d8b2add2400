// The conversation with one module, with bytes and times alone: each case is
// a table of what comes in (from the owner, the socket and the clock) and the
// events that must come out, in order.
#include "protocol/conversation.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sstream>

namespace brimal::protocol {
namespace {

// Always the same draw: `value`, or the highest below the bound.
class FixedRandom final : public RandomSource {
public:
    explicit FixedRandom(std::uint32_t value) : value_(value) {}
    std::uint32_t below(std::uint32_t bound) override {
        return bound == 0 ? 0 : std::min(value_, bound - 1);
    }

private:
    std::uint32_t value_;
};

Frame bytesOf(const std::string& hex) {
    Frame out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string hexOf(Bytes bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xF];
    }
    return out;
}

// The request whose frame is `hex`.
Request requestOf(const std::string& hex) {
    const Frame f = bytesOf(hex);
    switch (f.at(0)) {
    case 0x01:
        return LinkCheck{};
    case 0x02:
        return Reboot{};
    case 0x03:
        return GetType{};
    case 0x04:
        return GetSerial{};
    case 0x30:
        return SetInputOptions{f.at(1), f.at(2), f.at(3)};
    case 0x31:
        return GetInputOptions{f.at(1)};
    default:
        return GetInputStates{};
    }
}

std::string outcomeText(RequestResult::Outcome o) {
    switch (o) {
    case RequestResult::Outcome::Answered:
        return "answered";
    case RequestResult::Outcome::Sent:
        return "sent";
    case RequestResult::Outcome::Refused:
        return "refused";
    case RequestResult::Outcome::NotConnected:
        return "not connected";
    case RequestResult::Outcome::ConnectionEnded:
        return "ended";
    }
    return "?";
}

int errorNumber(const std::string& name) {
    if (name == "ECONNREFUSED")
        return ECONNREFUSED;
    if (name == "ECONNRESET")
        return ECONNRESET;
    if (name == "ENETUNREACH")
        return ENETUNREACH;
    if (name == "ETIMEDOUT")
        return ETIMEDOUT;
    if (name == "NAME")
        return kNameNotFound;
    return EIO;
}

// An event as one line of text, so that a case reads as a script.
std::string describeEvent(const Event& event) {
    std::ostringstream out;
    std::visit(
        [&](const auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, event::Connect>) {
                out << "connect";
            } else if constexpr (std::is_same_v<E, event::Write>) {
                out << "write " << hexOf(e.bytes());
            } else if constexpr (std::is_same_v<E, event::Packet>) {
                out << "packet " << hexOf(e.bytes);
                if (e.answer == event::Packet::Answer::Request && e.tag == kLinkCheckTag)
                    out << " refuses the link check";
                else if (e.answer == event::Packet::Answer::Request)
                    out << " answers #" << e.tag;
                else if (e.answer == event::Packet::Answer::LinkCheck)
                    out << " answers the link check";
                if (e.roundTrip >= 0)
                    out << " after " << e.roundTrip / kNanosPerMs << " ms";
            } else if constexpr (std::is_same_v<E, event::Result>) {
                out << "result #" << e.result.tag << " " << outcomeText(e.result.outcome);
                if (const std::string text = resultText(e.result); !text.empty())
                    out << ": " << text;
            } else if constexpr (std::is_same_v<E, event::Close>) {
                out << "close";
            } else if constexpr (std::is_same_v<E, event::Abandon>) {
                out << "abandon";
            } else if constexpr (std::is_same_v<E, event::Ended>) {
                out << "end: " << endText(e.end);
                if (e.end.wasConnected)
                    out << ", was connected";
                if (e.end.reset)
                    out << ", reset";
                if (e.end.retryInMs)
                    out << ", retry in " << *e.end.retryInMs << " ms";
            }
        },
        event);
    return out.str();
}

// Both ends of one conversation: the owner's inputs by name, the module's
// bytes as hex, the clock in milliseconds moved on with the owner's timer
// firing at each deadline on the way, and every event that came out.
class Pair {
public:
    explicit Pair(Conversation::Settings settings, RandomSource& random)
        : conversation(settings, random) {}

    // Runs one line of a script: "start", "stop", "connected", "recv <hex>",
    // "send <hex> #<tag>", "untracked <hex>", "at <ms>" (the time moves on to
    // it), "busy" (a tick with more waiting in the socket), "close", "reset",
    // "fail <error name> [text]" (the connection or the attempt ends with that
    // error). Returns the events it brought.
    std::vector<std::string> run(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        std::string arg;
        in >> verb >> arg;
        if (verb == "start") {
            conversation.start(now);
        } else if (verb == "stop") {
            conversation.stop(now);
        } else if (verb == "connected") {
            conversation.connected(now);
        } else if (verb == "recv") {
            if (!inPlace) {
                conversation.received(bytesOf(arg), now);
                return take();
            }
            // Lent, and overwritten once read out, as a shared read buffer is.
            scratch = bytesOf(arg);
            conversation.receivedInPlace(scratch, now);
            std::vector<std::string> events = take();
            std::fill(scratch.begin(), scratch.end(), 0xAA);
            return events;
        } else if (verb == "send") {
            std::string tag;
            in >> tag;
            conversation.send(requestOf(arg), std::stoull(tag.substr(1)), now);
        } else if (verb == "untracked") {
            conversation.sentUntracked(requestOf(arg));
        } else if (verb == "at") {
            return advanceTo(Nanos{std::stoll(arg)} * kNanosPerMs);
        } else if (verb == "busy") {
            conversation.tick(now, true);
        } else if (verb == "close" || verb == "reset") {
            conversation.closed({verb == "reset", std::nullopt, {}}, now);
        } else if (verb == "fail") {
            std::string text;
            std::getline(in >> std::ws, text);
            conversation.closed({false, errorNumber(arg), text}, now);
        } else {
            ADD_FAILURE() << "unknown step " << line;
        }
        return take();
    }

    std::vector<std::string> take() {
        std::vector<std::string> out;
        Event event;
        while (conversation.next(event))
            out.push_back(describeEvent(event));
        return out;
    }

    // As a timer set to each deadline would: a tick at every deadline up to `to`.
    std::vector<std::string> advanceTo(Nanos to) {
        std::vector<std::string> out;
        while (conversation.deadline() <= to) {
            now = std::max(now, conversation.deadline());
            conversation.tick(now);
            for (std::string& e : take())
                out.push_back(std::move(e));
        }
        now = to;
        return out;
    }

    Conversation conversation;
    Nanos now = 0;
    bool inPlace = false; // "recv" lends its bytes rather than handing in a copy
    Frame scratch;
};

struct Step {
    std::string input;
    std::vector<std::string> events;
};

struct Case {
    const char* name;
    Conversation::Settings settings;
    std::vector<Step> steps;
};

Conversation::Settings timing(int replyTimeoutMs, int heartbeatMs = 0, int connectTimeoutMs = 0) {
    Conversation::Settings s;
    s.replyTimeoutMs = replyTimeoutMs;
    s.heartbeatMs = heartbeatMs;
    s.connectTimeoutMs = connectTimeoutMs;
    return s;
}

Conversation::Settings reconnecting(int stableMs) {
    Conversation::Settings s;
    s.reconnect = true;
    s.stableMs = stableMs;
    return s;
}

class ConversationTest : public ::testing::TestWithParam<Case> {};

TEST_P(ConversationTest, Script) {
    for (const bool inPlace : {false, true}) {
        FixedRandom random(0);
        Pair pair(GetParam().settings, random);
        pair.inPlace = inPlace;
        for (const Step& step : GetParam().steps)
            EXPECT_EQ(pair.run(step.input), step.events)
                << "at: " << step.input << (inPlace ? " (read in place)" : "");
    }
}

const std::vector<Step> kOpen = {{"start", {"connect"}}, {"connected", {}}};

std::vector<Step> opened(std::vector<Step> rest) {
    std::vector<Step> steps = kOpen;
    steps.insert(steps.end(), rest.begin(), rest.end());
    return steps;
}

INSTANTIATE_TEST_SUITE_P(
    Matching, ConversationTest,
    ::testing::Values(
        // Replies in the order asked, cut across reads anywhere, with a
        // report between them; each answer's result after its packet.
        Case{"replies_in_order", timing(0),
             opened({
                 {"send 03 #1", {"write 03"}},
                 {"send 04 #2", {"write 04"}},
                 {"recv 03030001", {}},
                 {"at 7", {}},
                 {"recv 023102fe04",
                  {"packet 0303000102 answers #1 after 7 ms", "result #1 answered",
                   "packet 3102fe"}},
                 {"recv 1234", {"packet 041234 answers #2 after 7 ms", "result #2 answered"}},
             })},
        // The module answers 0F to what it does not take: the oldest request
        // is refused, and the next waits on.
        Case{"refused", timing(0),
             opened({
                 {"send 30010105 #1", {"write 30010105"}},
                 {"send 32 #2", {"write 32"}},
                 {"recv 0f",
                  {"packet 0f answers #1 after 0 ms",
                   "result #1 refused: the module did not take 30 (0F)"}},
                 {"recv 32fffefdfc",
                  {"packet 32fffefdfc answers #2 after 0 ms", "result #2 answered"}},
             })},
        // A packet that answers nothing waiting is no answer: a late reply to
        // a request given up, or a link check's answer out of turn.
        Case{"unsolicited", timing(0),
             opened({
                 {"recv 01", {"packet 01"}},
                 {"send 03 #1", {"write 03"}},
                 {"recv 0412343102fe", {"packet 041234", "packet 3102fe"}},
                 {"recv 0303000102",
                  {"packet 0303000102 answers #1 after 0 ms", "result #1 answered"}},
             })},
        // 31 N is answered in five bytes, whose fourth is 0 or 1; a report on
        // the same input that comes first has another packet's code there.
        Case{"processing_byte", timing(0),
             opened({
                 {"send 3102 #1", {"write 3102"}},
                 {"recv 3101fe", {"packet 3101fe"}},
                 {"recv 3102fe3102fe0105",
                  {"packet 3102fe", "packet 3102fe0105 answers #1 after 0 ms",
                   "result #1 answered"}},
                 // Answered: 31 2 is a report again.
                 {"recv 3102ff", {"packet 3102ff"}},
             })},
        // Bytes of the owner's own that ask 31 N: the answer is read as one,
        // though nothing waits for it.
        Case{"untracked_question", timing(0),
             opened({
                 {"untracked 3103", {}},
                 {"recv 3103fe0003", {"packet 3103fe0003"}},
                 {"recv 3103fe", {"packet 3103fe"}},
             })},
        // What needs no reply is done once written; what is asked while not
        // connected is not sent at all.
        Case{"sent_and_not_connected",
             timing(0),
             {
                 {"send 03 #1", {"result #1 not connected: not connected"}},
                 {"start", {"connect"}},
                 {"send 03 #2", {"result #2 not connected: not connected"}},
                 {"connected", {}},
                 {"send 02 #3", {"write 02", "result #3 sent"}},
             }}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Timeouts, ConversationTest,
    ::testing::Values(
        // The oldest request's reply is due a reply timeout after it went:
        // the connection is closed in good order, and once it has closed,
        // everything still waiting learns why.
        Case{"no_reply", timing(200),
             opened({
                 {"send 01 #1", {"write 01"}},
                 {"at 50", {}},
                 {"send 32 #2", {"write 32"}},
                 {"at 199", {}},
                 {"at 200", {"close"}},
                 {"recv 01", {}}, // too late: dropped
                 {"send 03 #3", {"result #3 not connected: not connected"}},
                 {"close",
                  {"result #1 ended: no reply to 01 within 200 ms",
                   "result #2 ended: no reply to 01 within 200 ms",
                   "end: no reply to 01 within 200 ms, was connected"}},
             })},
        // Each request is due from when it went, counted from the oldest.
        Case{"reply_deadlines_follow_the_queue", timing(200),
             opened({
                 {"send 03 #1", {"write 03"}},
                 {"at 150", {}},
                 {"send 04 #2", {"write 04"}},
                 {"at 190", {}},
                 {"recv 0303000102",
                  {"packet 0303000102 answers #1 after 190 ms", "result #1 answered"}},
                 {"at 349", {}},
                 {"at 350", {"close"}},
             })},
        // No connection within the connect timeout: the attempt is given up.
        Case{"connect_timeout",
             timing(0, 0, 300),
             {
                 {"start", {"connect"}},
                 {"at 299", {}},
                 {"at 300", {"abandon", "end: timed out after 300 ms"}},
                 {"connected", {}}, // the abandoned attempt's: nobody listens
                 {"at 5000", {}},
             }},
        // The first link check comes at a random point of the interval (here
        // its start), then one an interval apart; its answer carries the round
        // trip, and one not answered in time ends the connection.
        Case{"heartbeat", timing(500, 1000),
             opened({
                 {"at 1", {"write 01"}},
                 {"at 4", {}},
                 {"recv 01", {"packet 01 answers the link check after 3 ms"}},
                 {"at 1000", {}},
                 {"at 1001", {"write 01"}},
                 {"at 1501", {"close"}},
                 {"close", {"end: no reply to 01 within 500 ms, was connected"}},
             })},
        // A link check still waiting is not sent again; the owner's own link
        // check is a request like any other.
        Case{"heartbeat_waits_for_its_answer", timing(0, 100),
             opened({
                 {"at 1", {"write 01"}},
                 {"at 250", {}},
                 {"send 01 #7", {"write 01"}},
                 {"recv 01", {"packet 01 answers the link check after 249 ms"}},
                 {"recv 01", {"packet 01 answers #7 after 0 ms", "result #7 answered"}},
                 {"at 301", {"write 01"}},
             })},
        // A 0F to a link check answers it but is no sign of life.
        Case{"heartbeat_refused", timing(0, 100),
             opened({
                 {"at 1", {"write 01"}},
                 {"recv 0f", {"packet 0f refuses the link check after 0 ms"}},
             })}),
    [](const auto& info) { return std::string(info.param.name); });

// A module still sending when a reply is due is busy, not gone.
INSTANTIATE_TEST_SUITE_P(Busy, ConversationTest,
                         ::testing::Values(
                             // More waits in the socket when the reply is due: another timeout.
                             Case{"more_to_read", timing(200),
                                  opened({
                                      {"send 03 #1", {"write 03"}},
                                      {"at 199", {}},
                                      {"busy", {}},
                                      {"at 200", {"close"}},
                                  })},
                             // Not read because it is not there: the reply is missing.
                             Case{"nothing_to_read", timing(200),
                                  opened({
                                      {"send 03 #1", {"write 03"}},
                                      {"recv 3101fe", {"packet 3101fe"}},
                                      {"at 200", {"close"}},
                                  })}),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Ends, ConversationTest,
    ::testing::Values(
        Case{"closed_by_the_module", timing(0),
             opened({{"close", {"end: closed by the module, was connected"}}})},
        Case{"reset_by_the_module", timing(0),
             opened({{"reset", {"end: closed by the module, was connected, reset"}}})},
        Case{"failed_under_it", timing(0),
             opened({{"fail ECONNRESET Connection reset by peer",
                      {"end: Connection reset by peer, was connected"}}})},
        Case{"refused",
             timing(0),
             {{"start", {"connect"}}, {"fail ECONNREFUSED", {"end: connection refused"}}}},
        Case{"name_not_found",
             timing(0),
             {{"start", {"connect"}}, {"fail NAME", {"end: name not found"}}}},
        Case{"no_route",
             timing(0),
             {{"start", {"connect"}}, {"fail ENETUNREACH", {"end: no route"}}}},
        Case{"other_failure",
             timing(0),
             {{"start", {"connect"}}, {"fail EIO", {"end: socket error"}}}},
        Case{"cannot_connect",
             timing(0),
             {{"start", {"connect"}}, {"close", {"end: cannot connect"}}}},
        Case{"stopped_while_connected", timing(0),
             opened({
                 {"send 03 #1", {"write 03"}},
                 {"stop", {"close"}},
                 {"stop", {}},
                 {"close", {"result #1 ended: stopping", "end: stopping, was connected"}},
             })},
        Case{"stopped_while_connecting",
             timing(0),
             {{"start", {"connect"}}, {"stop", {"abandon", "end: stopping"}}, {"close", {}}}},
        // Without reconnecting, an end is the end.
        Case{"no_retry", timing(0),
             opened({{"close", {"end: closed by the module, was connected"}}, {"at 60000", {}}})}),
    [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(
    Backoff, ConversationTest,
    ::testing::Values(
        // With reconnecting on, the next attempt comes after a back-off that
        // doubles (at the least of each step's draws: 75 %)...
        Case{"doubles",
             reconnecting(1000),
             {
                 {"start", {"connect"}},
                 {"close", {"end: cannot connect, retry in 375 ms"}},
                 {"start", {}}, // a retry is planned: it stands
                 {"at 374", {}},
                 {"at 375", {"connect"}},
                 {"close", {"end: cannot connect, retry in 750 ms"}},
                 {"at 1125", {"connect"}},
                 {"connected", {}},
                 {"at 1500", {}},
                 // ...from its first step again once a connection has lasted.
                 {"close", {"end: closed by the module, was connected, retry in 1500 ms"}},
                 {"at 3000", {"connect"}},
                 {"connected", {}},
                 {"at 4000", {}},
                 {"close", {"end: closed by the module, was connected, retry in 375 ms"}},
                 {"stop", {}},
                 {"at 10000", {}},
                 {"start", {"connect"}},
             }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConversationBackoff, SeededDrawsStayInEachStep) {
    SeededRandom random(30);
    Backoff backoff;
    int step = Backoff::kFirstMs;
    bool varied = false;
    int first = -1;
    for (int i = 0; i < 12; ++i) {
        const int wait = backoff.next(random);
        EXPECT_GE(wait, step * 3 / 4) << i;
        EXPECT_LE(wait, std::min(step * 5 / 4, Backoff::kLastMs)) << i;
        if (i == 0)
            first = wait;
        step = std::min(step * 2, Backoff::kLastMs);
        EXPECT_EQ(backoff.stepMs(), step);
    }
    backoff.reset();
    EXPECT_EQ(backoff.stepMs(), Backoff::kFirstMs);
    // Another first step doubles the same way, to the same last one.
    Backoff shorter(20);
    EXPECT_GE(shorter.next(random), 15);
    EXPECT_EQ(shorter.stepMs(), 40);
    while (shorter.stepMs() < Backoff::kLastMs)
        (void)shorter.next(random);
    EXPECT_LE(shorter.next(random), Backoff::kLastMs);
    shorter.reset();
    EXPECT_EQ(shorter.stepMs(), 20);
    // Clients that start together do not all come back together.
    for (std::uint64_t seed = 1; seed < 8 && !varied; ++seed) {
        SeededRandom other(seed);
        Backoff b;
        varied = b.next(other) != first;
    }
    EXPECT_TRUE(varied);
}

// A reconnecting conversation with the shared random source: the end says
// the wait, the deadline is at it, and the attempt comes there.
TEST(ConversationBackoff, RetryDeadlineIsTheWaitSaid) {
    SeededRandom random(7);
    Conversation::Settings s;
    s.reconnect = true;
    Pair pair(s, random);
    EXPECT_EQ(pair.run("start"), std::vector<std::string>{"connect"});
    pair.conversation.closed({false, ECONNREFUSED, {}}, pair.now);
    Event event;
    ASSERT_TRUE(pair.conversation.next(event));
    const SessionEnd end = std::get<event::Ended>(event).end;
    ASSERT_TRUE(end.retryInMs);
    EXPECT_EQ(end.reason, EndReason::CannotConnect);
    EXPECT_EQ(pair.conversation.deadline(), Nanos{*end.retryInMs} * kNanosPerMs);
    EXPECT_EQ(pair.run("at " + std::to_string(*end.retryInMs)),
              std::vector<std::string>{"connect"});
}

// The first link check of modules that came up together is spread over the
// interval.
TEST(ConversationHeartbeat, FirstCheckAtARandomPoint) {
    SeededRandom random(3);
    std::vector<Nanos> firsts;
    for (int i = 0; i < 8; ++i) {
        Pair pair(timing(0, 1000), random);
        pair.run("start");
        pair.run("connected");
        firsts.push_back(pair.conversation.deadline());
        EXPECT_GE(firsts.back(), 1 * kNanosPerMs);
        EXPECT_LE(firsts.back(), 1000 * kNanosPerMs);
    }
    EXPECT_NE(std::min_element(firsts.begin(), firsts.end()),
              std::max_element(firsts.begin(), firsts.end()));
}

// A flood before a reply: each reply timeout in which at least kBusyBytes
// came gives another, until kReplyBacklogBytes have come since the request.
TEST(ConversationBusy, FloodDelaysTheReplyUpToTheBacklog) {
    FixedRandom random(0);
    Pair pair(timing(100), random);
    pair.run("start");
    pair.run("connected");
    EXPECT_EQ(pair.run("send 03 #1"), std::vector<std::string>{"write 03"});
    // An unknown code takes what has arrived: one packet per read.
    const Frame chunk(Conversation::kBusyBytes, 0xee);
    std::uint64_t sent = 0;
    int rounds = 0;
    std::vector<std::string> events;
    while (events.empty() && rounds < 1000) {
        pair.conversation.received(chunk, pair.now);
        sent += chunk.size();
        Event event;
        ASSERT_TRUE(pair.conversation.next(event));
        ASSERT_EQ(std::get<event::Packet>(event).bytes.size(), chunk.size());
        ASSERT_FALSE(pair.conversation.next(event));
        ++rounds;
        events = pair.advanceTo(pair.now + 100 * kNanosPerMs);
    }
    EXPECT_EQ(events, std::vector<std::string>{"close"});
    EXPECT_GE(sent, Conversation::kReplyBacklogBytes);
    EXPECT_LT(sent - chunk.size(), Conversation::kReplyBacklogBytes);
    // A flood that has stopped buys one more timeout, not more.
    Pair stopped(timing(100), random);
    stopped.run("start");
    stopped.run("connected");
    stopped.run("send 03 #1");
    stopped.run("at 50");
    stopped.conversation.received(chunk, stopped.now);
    EXPECT_EQ(stopped.take().size(), 1u);
    EXPECT_EQ(stopped.run("at 199"), std::vector<std::string>{});
    EXPECT_EQ(stopped.run("at 200"), std::vector<std::string>{"close"});
    // A module that only chatters is given no more time than a quiet one.
    Pair quiet(timing(100), random);
    quiet.run("start");
    quiet.run("connected");
    quiet.run("send 03 #1");
    quiet.run("recv 3101fe3101ff3101fe");
    EXPECT_EQ(quiet.run("at 100"), std::vector<std::string>{"close"});
}

// A flood read in one go comes out a packet at a time, as asked for: the
// queue holds no more than what the owner has not taken.
TEST(ConversationPackets, AFloodIsReadAsAsked) {
    FixedRandom random(0);
    Pair pair(timing(0), random);
    pair.run("start");
    pair.run("connected");
    std::string hex;
    for (int i = 0; i < 3342; ++i)
        hex += i % 2 ? "3100fe" : "3100ff";
    hex += "31"; // and the start of the next
    pair.conversation.received(bytesOf(hex), 0);
    Event event;
    int packets = 0;
    while (pair.conversation.next(event)) {
        const auto& p = std::get<event::Packet>(event);
        EXPECT_EQ(p.bytes.size(), 3u);
        EXPECT_EQ(std::get<InputChange>(p.packet).state, packets % 2 ? 1 : 0);
        ++packets;
    }
    EXPECT_EQ(packets, 3342);
    EXPECT_EQ(pair.run("recv 01fe"), std::vector<std::string>{"packet 3101fe"});
}

// What the owner does while it handles a packet: its writes go before that
// packet's result, and after a stop the rest of the read is dropped.
TEST(ConversationPackets, OwnerActsWhileHandlingAPacket) {
    FixedRandom random(0);
    Pair pair(timing(0), random);
    pair.run("start");
    pair.run("connected");
    pair.run("send 03 #1");
    pair.run("send 04 #2");
    pair.conversation.received(bytesOf("0303000102"
                                       "041234"
                                       "3102fe"),
                               0);
    Event event;
    ASSERT_TRUE(pair.conversation.next(event));
    EXPECT_EQ(describeEvent(event), "packet 0303000102 answers #1 after 0 ms");
    pair.conversation.send(GetInputStates{}, 3, 0);
    EXPECT_EQ(pair.take(), (std::vector<std::string>{"write 32", "result #1 answered",
                                                     "packet 041234 answers #2 after 0 ms",
                                                     "result #2 answered", "packet 3102fe"}));
    pair.conversation.received(bytesOf("3100fe"
                                       "3101fe"),
                               0);
    ASSERT_TRUE(pair.conversation.next(event));
    EXPECT_EQ(describeEvent(event), "packet 3100fe");
    pair.conversation.stop(0);
    EXPECT_EQ(pair.take(), std::vector<std::string>{"close"});
    EXPECT_EQ(pair.run("close"), (std::vector<std::string>{"result #3 ended: stopping",
                                                           "end: stopping, was connected"}));
}

// Reconnecting, a new connection starts clean: nothing of the last one's
// stream or questions is left.
TEST(ConversationPackets, ANewConnectionStartsClean) {
    FixedRandom random(0);
    Pair pair(reconnecting(0), random);
    pair.run("start");
    pair.run("connected");
    pair.run("send 3102 #1");
    pair.run("recv 0303");
    pair.run("reset");
    EXPECT_EQ(pair.run("at 375"), std::vector<std::string>{"connect"});
    pair.run("connected");
    EXPECT_EQ(pair.run("recv 3102fe"), std::vector<std::string>{"packet 3102fe"});
    EXPECT_EQ(pair.conversation.waiting(), 0u);
}

} // namespace
} // namespace brimal::protocol
