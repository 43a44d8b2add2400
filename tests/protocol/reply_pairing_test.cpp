// The cases of tests/data/reply_pairing.txt through the C++ reply matching:
// requests cut as the module cuts them, packets by PacketReader (told of each
// request as it goes out), and each packet matched against the oldest waiting
// request as ModuleSession matches it (answers(), or 0F, which refuses any).
// A frame of a code the module does not know waits for 0F alone, as
// brimal-cli waits for it; a reboot waits for nothing. The Wireshark
// dissector's test plays the same cases through a capture.
#include "protocol/module.h"
#include "protocol/packet_reader.h"
#include "support/reply_pairing_cases.h"

#include <gtest/gtest.h>

#include <deque>
#include <optional>

namespace brimal::protocol {
namespace {

struct Outcome {
    std::vector<std::pair<int, int>> pairs;
    std::vector<int> unanswered;
};

Outcome pairWire(const std::vector<test::PairingCase::Write>& wire) {
    struct Waiting {
        int number = 0;
        std::optional<Request> request; // none: a code the module does not know
    };
    CommandParser requests;
    PacketReader reader;
    std::deque<Waiting> waiting;
    Outcome out;
    int requestCount = 0;
    int packetCount = 0;
    for (const auto& write : wire) {
        if (write.fromClient) {
            requests.feed(write.bytes, [&](const Frame& frame) {
                const int number = requestCount++;
                const std::optional<Request> request = parseRequest(frame);
                if (request && !expectedReply(*request))
                    return; // a reboot: answered by a close
                if (request)
                    reader.requestSent(*request);
                waiting.push_back({number, request});
            });
            continue;
        }
        reader.feed(write.bytes, [&](Bytes, const Packet& packet) {
            const int number = packetCount++;
            if (waiting.empty())
                return;
            const Waiting& head = waiting.front();
            const bool refused = std::holds_alternative<UnknownCommandReply>(packet);
            if (refused || (head.request && answers(*head.request, packet))) {
                out.pairs.emplace_back(head.number, number);
                waiting.pop_front();
            }
        });
    }
    for (const Waiting& w : waiting)
        out.unanswered.push_back(w.number);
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
