#include "protocol/messages.h"
#include "protocol/module.h"

#include <gtest/gtest.h>

namespace brimal::protocol {
namespace {

struct ParseCase {
    const char* name;
    std::vector<Frame> reads;  // the stream as it arrives, read by read
    std::vector<Frame> frames; // the frames taken out of it, in order
    bool partialLeft;
};

class ParserTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParserTest, SplitsStreamIntoFrames) {
    CommandParser parser;
    std::vector<Frame> got;
    for (const Frame& read : GetParam().reads)
        for (Frame& f : parser.feed(read))
            got.push_back(std::move(f));
    EXPECT_EQ(got, GetParam().frames);
    EXPECT_EQ(parser.hasPartialFrame(), GetParam().partialLeft);
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ParserTest,
    ::testing::Values(
        ParseCase{
            "service_codes", {{0x01, 0x02, 0x03, 0x04}}, {{0x01}, {0x02}, {0x03}, {0x04}}, false},
        ParseCase{
            "set_options_whole", {{0x30, 0x02, 0x01, 0x05}}, {{0x30, 0x02, 0x01, 0x05}}, false},
        ParseCase{"set_options_split_1_3",
                  {{0x30}, {0x02, 0x01, 0x05}},
                  {{0x30, 0x02, 0x01, 0x05}},
                  false},
        ParseCase{"set_options_byte_by_byte",
                  {{0x30}, {0x02}, {0x01}, {0x05}},
                  {{0x30, 0x02, 0x01, 0x05}},
                  false},
        ParseCase{"get_options_then_states", {{0x31, 0x03, 0x32}}, {{0x31, 0x03}, {0x32}}, false},
        ParseCase{"frame_across_reads_then_more",
                  {{0x03, 0x31}, {0x00, 0x30, 0x01}},
                  {{0x03}, {0x31, 0x00}},
                  true},
        // A field byte equal to a command code is still a field.
        ParseCase{"field_looks_like_code",
                  {{0x31, 0x30, 0x30, 0x31, 0x31, 0x31}},
                  {{0x31, 0x30}, {0x30, 0x31, 0x31, 0x31}},
                  false},
        ParseCase{"unknown_bytes_alone", {{0x00, 0xFF, 0x0F}}, {{0x00}, {0xFF}, {0x0F}}, false},
        ParseCase{"empty_read", {{}}, {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Replies, BytesOfEachPacket) {
    EXPECT_EQ(encode(Packet{LinkCheckReply{}}), (Frame{0x01}));
    EXPECT_EQ(encode(Packet{ModuleTypeReply{true, 3, 1, 2}}),
              (Frame{0x03, 0x03, 0x00, 0x01, 0x02}));
    EXPECT_EQ(encode(Packet{ModuleTypeReply{true, 1, 0x0102, 9}}),
              (Frame{0x03, 0x01, 0x01, 0x02, 0x09}));
    EXPECT_EQ(encode(Packet{SerialReply{4660}}), (Frame{0x04, 0x12, 0x34}));
    EXPECT_EQ(encode(Packet{UnknownCommandReply{}}), (Frame{0x0F}));
    EXPECT_EQ(encode(Packet{InputOptionsSet{}}), (Frame{0x30}));
    EXPECT_EQ(encode(Packet{InputChange{2, 1}}), (Frame{0x31, 0x02, 0xFE}));
    EXPECT_EQ(encode(Packet{InputOptions{3, 0, 1, 5}}), (Frame{0x31, 0x03, 0xFF, 0x01, 0x05}));
    EXPECT_EQ(encode(Packet{InputStates{{0, 1, 0, 1}}}), (Frame{0x32, 0xFF, 0xFE, 0xFF, 0xFE}));
}

struct ParseRequestCase {
    const char* name;
    Frame frame;
    std::optional<Request> request; // none: unknown code or wrong length
};

class ParseRequestTest : public ::testing::TestWithParam<ParseRequestCase> {};

// Each frame reads as its request, and that request encodes back to the frame.
TEST_P(ParseRequestTest, FrameReadsAsRequest) {
    const std::optional<Request> got = parseRequest(GetParam().frame);
    EXPECT_EQ(got.has_value(), GetParam().request.has_value());
    if (!got || !GetParam().request)
        return;
    EXPECT_EQ(got->index(), GetParam().request->index());
    EXPECT_EQ(encode(*got), encode(*GetParam().request));
    EXPECT_EQ(encode(*got), GetParam().frame);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ParseRequestTest,
    ::testing::Values(ParseRequestCase{"link_check", {0x01}, LinkCheck{}},
                      ParseRequestCase{"reboot", {0x02}, Reboot{}},
                      ParseRequestCase{"module_type", {0x03}, GetType{}},
                      ParseRequestCase{"serial", {0x04}, GetSerial{}},
                      ParseRequestCase{
                          "set_options", {0x30, 0x02, 0x01, 0x05}, SetInputOptions{2, 1, 5}},
                      // Fields are taken as they come; the module judges them.
                      ParseRequestCase{"set_options_input_out_of_range",
                                       {0x30, 0x09, 0xFF, 0x00},
                                       SetInputOptions{9, 0xFF, 0}},
                      ParseRequestCase{"get_options", {0x31, 0x03}, GetInputOptions{3}},
                      ParseRequestCase{"get_states", {0x32}, GetInputStates{}},
                      ParseRequestCase{"unknown_zero", {0x00}, std::nullopt},
                      ParseRequestCase{"unknown_reply_code", {0x0F}, std::nullopt},
                      ParseRequestCase{"unknown_high", {0xFF}, std::nullopt},
                      ParseRequestCase{"empty", {}, std::nullopt},
                      ParseRequestCase{"set_options_cut_short", {0x30, 0x02}, std::nullopt},
                      ParseRequestCase{"get_options_too_long", {0x31, 0x01, 0x02}, std::nullopt},
                      ParseRequestCase{"service_code_too_long", {0x01, 0x01}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace brimal::protocol
