// The input-command list's items and fields as the frames they send.
#include "protocol/text/frames.h"
#include "ui/input_rules.h"

#include <gtest/gtest.h>

namespace brimal::ui {
namespace {

struct CommandCase {
    const char* name;
    int choice, input;
    bool processing;
    int duration;
    protocol::Frame bytes; // empty: no frame
    const char* hex;
};

class InputCommandTest : public ::testing::TestWithParam<CommandCase> {};

TEST_P(InputCommandTest, FrameAndHexText) {
    const CommandCase& c = GetParam();
    const auto request = inputCommand(c.choice, c.input, c.processing, c.duration);
    const auto frame = request ? std::optional(protocol::encode(*request)) : std::nullopt;
    EXPECT_EQ(frame.value_or(protocol::Frame{}), c.bytes);
    EXPECT_EQ(protocol::frameHexText(frame), c.hex);
}

INSTANTIATE_TEST_SUITE_P(
    Items, InputCommandTest,
    ::testing::Values(
        // 0x30: code, input, processing, duration
        CommandCase{"set_options", 0, 2, true, 5, {0x30, 0x02, 0x01, 0x05}, "30 02 01 05"},
        CommandCase{
            "set_options_all_zero", 0, 0, false, 0, {0x30, 0x00, 0x00, 0x00}, "30 00 00 00"},
        CommandCase{"duration_255", 0, 1, false, 255, {0x30, 0x01, 0x00, 0xFF}, "30 01 00 FF"},
        CommandCase{
            "duration_256_wraps", 0, 1, false, 256, {0x30, 0x01, 0x00, 0x00}, "30 01 00 00"},
        CommandCase{"duration_300_wraps", 0, 3, true, 300, {0x30, 0x03, 0x01, 0x2C}, "30 03 01 2C"},
        CommandCase{
            "duration_1000_wraps", 0, 3, true, 1000, {0x30, 0x03, 0x01, 0xE8}, "30 03 01 E8"},
        CommandCase{"input_low_eight_bits", 1, 0x105, false, 0, {0x31, 0x05}, "31 05"},
        // 0x31: code, input
        CommandCase{"get_options", 1, 3, true, 77, {0x31, 0x03}, "31 03"},
        CommandCase{"get_states", 2, 3, true, 77, {0x32}, "32"},
        CommandCase{"no_item_selected", -1, 1, true, 5, {}, ""},
        CommandCase{"index_past_list", 3, 1, true, 5, {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace brimal::ui
