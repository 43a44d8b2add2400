// The cases of tests/data/reply_pairing.txt through the conversation core:
// requests cut as the module cuts them and sent through `Conversation::send`,
// the module's bytes handed to it as they come, and its packets' answers read
// from its events. A frame of a code the module does not know is no request
// the conversation can send: it waits for 0F alone, as brimal-cli waits for
// it. The Wireshark dissector's test plays the same cases through a capture.
#include "protocol/conversation.h"
#include "protocol/module.h"
#include "support/reply_pairing_cases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

namespace brimal::protocol {
namespace {

struct Outcome {
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> unanswered;
};

Outcome pairWire(const std::vector<test::PairingCase::Write>& wire) {
    SeededRandom random;
    Conversation conversation(Conversation::Settings{}, random);
    Outcome out;
    std::vector<int> waiting;     // requests sent that wait for an answer, by number
    std::deque<int> unknownCodes; // frames of codes the module does not know
    int requestCount = 0;
    int packetCount = 0;
    const auto drain = [&] {
        Event e;
        while (conversation.next(e)) {
            if (const auto* packet = std::get_if<event::Packet>(&e)) {
                const int number = packetCount++;
                if (packet->answer == event::Packet::Answer::Request) {
                    out.pairs.emplace_back(static_cast<int>(packet->tag), number);
                } else if (std::holds_alternative<UnknownCommandReply>(packet->packet) &&
                           !unknownCodes.empty()) {
                    out.pairs.emplace_back(unknownCodes.front(), number);
                    unknownCodes.pop_front();
                }
            } else if (const auto* result = std::get_if<event::Result>(&e)) {
                std::erase(waiting, static_cast<int>(result->result.tag));
            }
        }
    };
    conversation.start(0);
    drain();
    conversation.connected(0);
    drain();
    CommandParser requests;
    for (const auto& write : wire) {
        if (write.fromClient) {
            requests.feed(write.bytes, [&](const Frame& frame) {
                const int number = requestCount++;
                if (const std::optional<Request> request = parseRequest(frame)) {
                    waiting.push_back(number);
                    conversation.send(*request, static_cast<std::uint64_t>(number), 0);
                } else {
                    unknownCodes.push_back(number);
                }
                drain();
            });
            continue;
        }
        conversation.received(write.bytes, 0);
        drain();
    }
    out.unanswered = waiting;
    out.unanswered.insert(out.unanswered.end(), unknownCodes.begin(), unknownCodes.end());
    std::sort(out.unanswered.begin(), out.unanswered.end());
    return out;
}

TEST(ReplyPairing, TheSharedCasesPairAsTheyAreWritten) {
    const auto cases = test::readPairingCases(BRIMAL_REPLY_PAIRING_CASES);
    ASSERT_GE(cases.size(), 20U);
    for (const auto& c : cases) {
        SCOPED_TRACE("reply_pairing.txt:" + std::to_string(c.line) + ": " + c.why);
        const Outcome out = pairWire(c.wire);
        EXPECT_EQ(out.pairs, c.pairs);
        EXPECT_EQ(out.unanswered, c.unanswered);
    }
}

} // namespace
} // namespace brimal::protocol
