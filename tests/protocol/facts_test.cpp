// The code table against the decoders: every length the table names is the
// length encode, decode, the packet reader and the command parser work with.
#include "protocol/facts.h"
#include "protocol/messages.h"
#include "protocol/module.h"
#include "protocol/packet_reader.h"
#include "protocol/text/hex.h"

#include <gtest/gtest.h>

namespace brimal::protocol {
namespace {

// A frame of `length` bytes under `code`: later bytes count up from 0, except
// a processing flag of 0 where the answer to 0x31 carries one.
Frame sample(std::uint8_t code, std::size_t length) {
    Frame frame{code};
    for (std::size_t i = 1; i < length; ++i)
        frame.push_back(static_cast<std::uint8_t>(i == 3 ? 0 : i - 1));
    return frame;
}

class CodeFactsTest : public ::testing::TestWithParam<CodeFacts> {};

TEST_P(CodeFactsTest, LengthsAreTheDecodersLengths) {
    const CodeFacts facts = GetParam();
    SCOPED_TRACE(hexText(Frame{facts.code}));
    ASSERT_NE(factsOf(facts.code), nullptr);
    EXPECT_EQ(factsOf(facts.code)->code, facts.code); // one row per code

    if (facts.requestLength > 0) {
        // A command: its frame parses into the request that encodes back to it.
        EXPECT_EQ(frameLength(facts.code), facts.requestLength);
        const Frame frame = sample(facts.code, facts.requestLength);
        const auto request = parseRequest(frame);
        ASSERT_TRUE(request.has_value());
        EXPECT_EQ(encode(*request), frame);
        EXPECT_EQ(code(commandOf(*request)), facts.code);
        const auto reply = expectedReply(*request);
        EXPECT_EQ(reply.has_value(), facts.answered);
        if (reply) {
            EXPECT_EQ(code(*reply), facts.code);
        }
        EXPECT_FALSE(parseRequest(sample(facts.code, facts.requestLength + 1u)).has_value());
    } else {
        EXPECT_FALSE(parseRequest(Frame{facts.code}).has_value());
    }

    PacketReader reader;
    if (facts.requestLength > 0)
        reader.requestSent(*parseRequest(sample(facts.code, facts.requestLength)));
    for (const std::uint8_t length : {facts.replyLength, facts.reportLength}) {
        if (length == 0)
            continue;
        // A packet: it decodes and encodes back whole, and the reader takes
        // exactly its length out of a stream.
        const Frame packet = sample(facts.code, length);
        const Packet decoded = decode(packet);
        EXPECT_FALSE(std::holds_alternative<Unrecognised>(decoded));
        EXPECT_EQ(encode(decoded), packet);
        Frame stream = packet;
        stream.push_back(code(ReplyCode::LinkCheck));
        const auto reads = reader.feed(stream);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_EQ(reads[0].bytes, packet);
        EXPECT_LE(packet.size(), longestPacket());
    }
}

INSTANTIATE_TEST_SUITE_P(EveryCode, CodeFactsTest, ::testing::ValuesIn(kCodeFacts),
                         [](const auto& info) {
                             return "code_" + hexText(Frame{info.param.code});
                         });

TEST(CodeFacts, CodesOutsideTheTable) {
    for (unsigned c = 0; c < 256; ++c) {
        const auto code = static_cast<std::uint8_t>(c);
        if (factsOf(code))
            continue;
        EXPECT_EQ(frameLength(code), 1u);
        EXPECT_FALSE(parseRequest(Frame{code}).has_value());
        EXPECT_TRUE(std::holds_alternative<Unrecognised>(decode(Frame{code, 1, 2})));
        // An unknown code cannot be measured: it takes the rest of the read.
        PacketReader reader;
        EXPECT_EQ(reader.feed(Frame{code, 1, 2}).size(), 1u);
    }
    EXPECT_EQ(kInputCount, 4);
    EXPECT_EQ(kDefaultPort, 9761);
}

} // namespace
} // namespace brimal::protocol
