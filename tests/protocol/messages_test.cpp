#include "protocol/conversation.h"
#include "protocol/messages.h"
#include "protocol/packet_reader.h"
#include "protocol/text/hex.h"

#include <gtest/gtest.h>

namespace brimal::protocol {
namespace {

// Requests and their bytes on the wire.
struct RequestCase {
    const char* name;
    Request request;
    Frame bytes;
    std::optional<ReplyCode> reply;
};

class RequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestTest, EncodesAndNamesItsReply) {
    EXPECT_EQ(encode(GetParam().request), GetParam().bytes);
    EXPECT_EQ(expectedReply(GetParam().request), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(
    Wire, RequestTest,
    ::testing::Values(RequestCase{"link_check", LinkCheck{}, {0x01}, ReplyCode::LinkCheck},
                      RequestCase{"reboot", Reboot{}, {0x02}, std::nullopt}, // answered by closing
                      RequestCase{"type", GetType{}, {0x03}, ReplyCode::ModuleType},
                      RequestCase{"serial", GetSerial{}, {0x04}, ReplyCode::SerialNumber},
                      // 30, input, processing, duration
                      RequestCase{"set_options",
                                  SetInputOptions{2, 1, 5},
                                  {0x30, 0x02, 0x01, 0x05},
                                  ReplyCode::InputOptionsSet},
                      RequestCase{
                          "get_options", GetInputOptions{3}, {0x31, 0x03}, ReplyCode::InputChange},
                      RequestCase{"states", GetInputStates{}, {0x32}, ReplyCode::InputStates}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceRequest, OnlyTheFourServiceCommands) {
    EXPECT_EQ(encode(*serviceRequest(Command::LinkCheck)), Frame{0x01});
    EXPECT_EQ(encode(*serviceRequest(Command::Reboot)), Frame{0x02});
    EXPECT_EQ(encode(*serviceRequest(Command::ModuleType)), Frame{0x03});
    EXPECT_EQ(encode(*serviceRequest(Command::SerialNumber)), Frame{0x04});
    EXPECT_FALSE(serviceRequest(Command::GetInputStates));
}

// Packets: bytes of a read, the typed packet, and back.
struct PacketCase {
    const char* name;
    Frame bytes;
    Packet packet;
    bool roundTrips; // encode(packet) gives the bytes back
};

bool samePacket(const Packet& a, const Packet& b) {
    return encode(a) == encode(b) && a.index() == b.index();
}

class PacketTest : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, DecodesAndEncodes) {
    const Packet decoded = decode(GetParam().bytes);
    EXPECT_TRUE(samePacket(decoded, GetParam().packet)) << hexText(encode(decoded));
    if (GetParam().roundTrips) {
        EXPECT_EQ(encode(GetParam().packet), GetParam().bytes);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wire, PacketTest,
    ::testing::Values(
        PacketCase{"nothing", {}, Empty{}, true},
        PacketCase{"link_check", {0x01}, LinkCheckReply{}, true},
        // 03, type, version high, version low, minor
        PacketCase{"type", {0x03, 0x03, 0x00, 0x01, 0x02}, ModuleTypeReply{true, 3, 1, 2}, true},
        PacketCase{"type_alone", {0x03}, ModuleTypeReply{false}, true},
        PacketCase{"type_short_reads_zeros", {0x03, 0x03}, ModuleTypeReply{true, 3, 0, 0}, false},
        // 04, serial high, serial low
        PacketCase{"serial", {0x04, 0x12, 0x34}, SerialReply{4660}, true},
        PacketCase{"serial_short", {0x04, 0x12}, SerialReply{}, false},
        PacketCase{"unknown_command", {0x0F}, UnknownCommandReply{}, true},
        PacketCase{"options_set", {0x30}, InputOptionsSet{}, true},
        // 31, input, inverted state: a closed input 2
        PacketCase{"input_change", {0x31, 0x02, 0xFE}, InputChange{2, 1}, true},
        // 31, input, inverted state, processing, duration: the answer to 31 N
        PacketCase{"input_options", {0x31, 0x03, 0xFF, 0x01, 0x05}, InputOptions{3, 0, 1, 5}, true},
        // 32, inverted states of inputs 0..3
        PacketCase{"states", {0x32, 0xFF, 0xFE, 0x00, 0x7F}, InputStates{{0, 1, 255, 128}}, true},
        PacketCase{"reboot_echo", {0x02}, Unrecognised{0x02}, true},
        PacketCase{"unknown_code", {0x77, 0x01}, Unrecognised{0x77}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Fields, ValuesUnderTheirKeys) {
    const auto f = fields(decode(Frame{0x03, 0x03, 0x00, 0x01, 0x02}));
    ASSERT_EQ(f.size(), 3u);
    EXPECT_EQ(f[0].key, "type");
    EXPECT_EQ(std::get<unsigned>(f[0].value), 3u);
    EXPECT_EQ(f[1].key, "name");
    EXPECT_EQ(std::get<std::string>(f[1].value), "Brimal-1");
    EXPECT_EQ(f[2].key, "version");
    EXPECT_EQ(std::get<std::string>(f[2].value), "1.2");

    const auto serial = fields(decode(Frame{0x04, 0x12, 0x34}));
    ASSERT_EQ(serial.size(), 1u);
    EXPECT_EQ(std::get<unsigned>(serial[0].value), 4660u);

    // A state is the value the log shows: 255 minus the byte.
    const auto states = fields(decode(Frame{0x32, 0xFF, 0xFE, 0xFF, 0xFE}));
    ASSERT_EQ(states.size(), 1u);
    EXPECT_EQ(states[0].key, "states");
    using States = std::array<unsigned, 4>;
    EXPECT_EQ(std::get<States>(states[0].value), (States{0, 1, 0, 1}));

    const auto options = fields(decode(Frame{0x31, 0x01, 0xFE, 0x00, 0x09}));
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[3].key, "duration");
    EXPECT_EQ(std::get<unsigned>(options[3].value), 9u);

    EXPECT_TRUE(fields(decode(Frame{0x01})).empty());
    EXPECT_TRUE(fields(decode(Frame{0x04, 0x12})).empty()); // no number in a short reply
}

TEST(Answers, TheReplyToItsOwnRequestOnly) {
    EXPECT_TRUE(answers(GetType{}, decode(Frame{0x03, 0x03, 0x00, 0x01, 0x02})));
    EXPECT_FALSE(answers(GetType{}, decode(Frame{0x04, 0x12, 0x34})));
    EXPECT_TRUE(answers(GetInputOptions{1}, decode(Frame{0x31, 0x01, 0xFF, 0x01, 0x05})));
    // A report on the same input, or the answer for another input, is not it.
    EXPECT_FALSE(answers(GetInputOptions{1}, decode(Frame{0x31, 0x01, 0xFE})));
    EXPECT_FALSE(answers(GetInputOptions{1}, decode(Frame{0x31, 0x02, 0xFF, 0x01, 0x05})));
    EXPECT_FALSE(answers(Reboot{}, decode(Frame{0x02})));
    EXPECT_TRUE(answers(SetInputOptions{0, 1, 5}, decode(Frame{0x30})));
    EXPECT_TRUE(answers(GetInputStates{}, decode(Frame{0x32, 0, 0, 0, 0})));
}

// A stream as it arrives, read by read, and the packets taken out of it.
struct StreamCase {
    const char* name;
    std::vector<Request> sent; // requests the reader was told of first
    std::vector<Frame> reads;
    std::vector<Frame> packets;
    bool partialLeft;
};

class ReaderTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(ReaderTest, SplitsStreamIntoPackets) {
    PacketReader reader;
    for (const Request& r : GetParam().sent)
        reader.requestSent(r);
    std::vector<Frame> got;
    for (const Frame& read : GetParam().reads)
        for (PacketReader::Read& p : reader.feed(read)) {
            EXPECT_TRUE(samePacket(p.packet, decode(p.bytes)));
            got.push_back(std::move(p.bytes));
        }
    EXPECT_EQ(got, GetParam().packets);
    EXPECT_EQ(reader.hasPartialPacket(), GetParam().partialLeft);
}

// The same with each read lent rather than copied, and overwritten once read
// out: what the reader keeps of it (a packet cut at its end) is its own.
TEST_P(ReaderTest, SplitsLentReadsTheSame) {
    PacketReader reader;
    for (const Request& r : GetParam().sent)
        reader.requestSent(r);
    std::vector<Frame> got;
    Frame scratch;
    Bytes bytes;
    Packet packet;
    for (const Frame& read : GetParam().reads) {
        scratch = read;
        reader.lend(scratch);
        while (reader.next(bytes, packet)) {
            EXPECT_TRUE(samePacket(packet, decode(bytes)));
            got.emplace_back(bytes.begin(), bytes.end());
        }
        std::fill(scratch.begin(), scratch.end(), 0xAA);
    }
    EXPECT_EQ(got, GetParam().packets);
    EXPECT_EQ(reader.hasPartialPacket(), GetParam().partialLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ReaderTest,
    ::testing::Values(
        StreamCase{"joined_replies",
                   {},
                   {{0x01, 0x03, 0x03, 0x00, 0x01, 0x02, 0x04, 0x12, 0x34, 0x0F, 0x30}},
                   {{0x01}, {0x03, 0x03, 0x00, 0x01, 0x02}, {0x04, 0x12, 0x34}, {0x0F}, {0x30}},
                   false},
        StreamCase{"type_byte_by_byte",
                   {},
                   {{0x03}, {0x03}, {0x00}, {0x01}, {0x02}},
                   {{0x03, 0x03, 0x00, 0x01, 0x02}},
                   false},
        StreamCase{"serial_cut_waits", {}, {{0x04, 0x12}}, {}, true},
        StreamCase{"reports_joined",
                   {},
                   {{0x31, 0x00, 0xFE, 0x31, 0x01, 0xFF, 0x32, 0xFF, 0xFE, 0xFF}, {0xFE}},
                   {{0x31, 0x00, 0xFE}, {0x31, 0x01, 0xFF}, {0x32, 0xFF, 0xFE, 0xFF, 0xFE}},
                   false},
        // While `31 1` waits, a 31 for input 1 is its five-byte answer; a
        // report on input 0 is still three bytes.
        StreamCase{"options_answer_beside_report",
                   {GetInputOptions{1}},
                   {{0x31, 0x00, 0xFE, 0x31, 0x01}, {0xFF, 0x01, 0x05, 0x31, 0x01, 0xFE}},
                   {{0x31, 0x00, 0xFE}, {0x31, 0x01, 0xFF, 0x01, 0x05}, {0x31, 0x01, 0xFE}},
                   false},
        // A report cut where it cannot be measured yet: what was looked at
        // to measure it is read again, and the unknown code after it takes
        // the rest of the read.
        StreamCase{"unknown_code_after_a_cut_report",
                   {GetInputOptions{1}},
                   {{0x31, 0x01}, {0xFF, 0xFF, 0xFF}},
                   {{0x31, 0x01, 0xFF}, {0xFF, 0xFF}},
                   false},
        // A report on the awaited input just before the answer is still a report.
        StreamCase{"report_on_awaited_input_first",
                   {GetInputOptions{0}},
                   {{0x31, 0x00, 0xFE, 0x31, 0x00, 0xFE, 0x01, 0x05}},
                   {{0x31, 0x00, 0xFE}, {0x31, 0x00, 0xFE, 0x01, 0x05}},
                   false},
        StreamCase{"awaited_input_waits_for_processing_byte",
                   {GetInputOptions{0}},
                   {{0x31, 0x00, 0xFE}},
                   {},
                   true},
        StreamCase{"code_31_alone_waits_for_input", {}, {{0x31}}, {}, true},
        // An unknown code takes the rest of what has arrived.
        StreamCase{"unknown_takes_rest",
                   {},
                   {{0x01, 0x77, 0x01, 0x02}, {0x01}},
                   {{0x01}, {0x77, 0x01, 0x02}, {0x01}},
                   false},
        StreamCase{"empty_read", {}, {{}}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Reader, ResetForgetsPartialPacketAndWaitingRequests) {
    PacketReader reader;
    reader.requestSent(GetInputOptions{2});
    EXPECT_TRUE(reader.feed(Frame{0x04, 0x12}).empty());
    reader.reset();
    EXPECT_FALSE(reader.hasPartialPacket());
    const auto reads = reader.feed(Frame{0x31, 0x02, 0xFE});
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<InputChange>(reads[0].packet));
}

} // namespace
} // namespace brimal::protocol
